/*
 * VACUUM of an `hnsw` index (ambulkdelete, amvacuumcleanup).
 *
 * VACUUM removes the elements of dead rows, reconnects the lists that named
 * them (HnswRepairNode in hnswgraph.c) and frees their items.
 */
#include "postgres.h"

#include "access/generic_xlog.h"
#include "commands/vacuum.h"
#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "storage/lmgr.h"
#include "utils/memutils.h"

#include "hnsw.h"

/* Clears an hnsw index of elements whose heap rows are gone and reports page and element counts.
   The bulk delete reads the data pages once and sorts the elements into a map of TIDs to free and
   an array of LiveElement records. The array then drives the list repair and supplies a new entry
   point, while the map says what to delete. Lists are repaired before items are freed, because a
   later insert may reuse a freed line pointer and a list still naming it would then lead to a
   different element. The cleanup step counts elements itself only when no bulk delete ran. */
typedef struct LiveElement
{
	ItemPointerData ref;
	int			level;
} LiveElement;

/*
 * Removes the elements of dead rows in three passes with inserts locked
 * out: find them; move the entry point off a removed element and repair
 * every list that names one; free their items.
 */
IndexBulkDeleteResult *
hnswbulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
			   IndexBulkDeleteCallback callback, void *callback_state)
{
	Relation	index = info->index;
	MemoryContext ctx, oldCtx;
	HnswNodeMap *removed;		/* element and neighbour TIDs to free */
	LiveElement *live;
	int64		nlive = 0, livecap = 1024, ndead = 0;
	/* Level -1 means no live element has been seen; the first one found, at level 0 or above,
	   replaces it. */
	LiveElement top = {{{0, 0}, 0}, -1};
	BlockNumber nblocks;
	HnswMetaPageData meta;

	/* The result outlives the pass's own memory. */
	if (stats == NULL)
		stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));
	ctx = AllocSetContextCreate(CurrentMemoryContext, "hnsw vacuum", ALLOCSET_DEFAULT_SIZES);
	oldCtx = MemoryContextSwitchTo(ctx);
	removed = HnswMapCreate(ctx);
	live = palloc_extended(sizeof(LiveElement) * livecap, MCXT_ALLOC_HUGE);
	/* Inserts take this lock too, so exclusive mode waits for running ones and keeps new ones out
	   until the last pass ends. Reading the block count after it means no insert can add pages
	   beyond nblocks meanwhile. */
	LockPage(index, HNSW_UPDATE_LOCK, ExclusiveLock);
	nblocks = RelationGetNumberOfBlocks(index);

	for (BlockNumber blkno = HNSW_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;

		vacuum_delay_point();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (HnswIsDataPage(page))
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

			for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
			{
				ItemId		iid = PageGetItemId(page, off);
				HnswElementTuple etup;
				LiveElement e;

				if (!ItemIdHasStorage(iid))
					continue;
				etup = (HnswElementTuple) PageGetItem(page, iid);
				/* Neighbour items share these pages, so the kind is tested before any other
				   element field is read. */
				if (etup->kind != HNSW_ITEM_ELEMENT)
					continue;
				ItemPointerSet(&e.ref, blkno, off);
				e.level = etup->level;
				/* The callback tells whether the heap row is dead. The values 1 and 2 only have to
				   be non-null here, since the lookups below compare with NULL. */
				if (callback(&etup->heaptid, callback_state))
				{
					HnswMapPut(removed, &e.ref, (void *) 1);
					if (ItemPointerIsValid(&etup->neighbortid))
						HnswMapPut(removed, &etup->neighbortid, (void *) 2);
					ndead++;
					continue;
				}
				if (nlive == livecap)
				{
					/* The huge variants let the array pass the 1 GB limit of a plain palloc. */
					livecap *= 2;
					live = repalloc_huge(live, sizeof(LiveElement) * livecap);
				}
				live[nlive++] = e;
				/* Strictly greater keeps the first of equals: levels 0, 2, 1, 2 leave the second
				   element in top. */
				if (e.level > top.level)
					top = e;
			}
		}
		UnlockReleaseBuffer(buf);
	}

	if (ndead > 0)
	{
		HnswGraph	g;
		MemoryContext graphCtx = AllocSetContextCreate(ctx, "hnsw vacuum graph", ALLOCSET_DEFAULT_SIZES);

		HnswReadMeta(index, &meta);
		if (HnswMapGet(removed, &meta.entry) != NULL)
		{
			if (top.level >= 0)
			{
				meta.entry = top.ref;
				meta.entry_level = top.level;
			}
			else
			{
				/* No element survived, so the next insert becomes the entry point. The dimensions
				   in the metapage stay, and that insert must still match them. */
				ItemPointerSetInvalid(&meta.entry);
				meta.entry_level = -1;
			}
			HnswWriteMeta(index, &meta);
		}

		/* The node cache is dropped now and then to keep memory bounded. */
		for (int64 i = 0; i < nlive; i++)
		{
			HnswNode   *n;

			/* True at i = 0, which sets up g before its first use, then at 2048, 4096 and so on.
			   The reset frees whatever g has cached, so g has to be rebuilt at once; removed and
			   live belong to ctx and survive. */
			if (i % 2048 == 0)
			{
				vacuum_delay_point();
				MemoryContextReset(graphCtx);
				MemoryContextSwitchTo(graphCtx);
				HnswInitGraph(&g, index, true, true);
				MemoryContextSwitchTo(ctx);
			}
			MemoryContextSwitchTo(graphCtx);
			n = HnswGetNode(&g, &live[i].ref);
			if (n != NULL)
				HnswRepairNode(&g, n, removed);
			MemoryContextSwitchTo(ctx);
		}

		for (BlockNumber blkno = HNSW_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
		{
			Buffer		buf;
			GenericXLogState *xlog;
			Page		page;
			OffsetNumber maxoff;
			bool		changed = false;

			vacuum_delay_point();
			buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
			LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
			xlog = GenericXLogStart(index);
			page = GenericXLogRegisterBuffer(xlog, buf, 0);
			if (HnswIsDataPage(page))
			{
				maxoff = PageGetMaxOffsetNumber(page);
				/* Going down lets trailing line pointers be dropped: with 3, 4 and 5 of 5 removed,
				   each is the last one when its turn comes, and the array ends at 2. */
				for (OffsetNumber off = maxoff; off >= FirstOffsetNumber; off--)
				{
					ItemPointerData tid;

					ItemPointerSet(&tid, blkno, off);
					if (ItemIdHasStorage(PageGetItemId(page, off)) && HnswMapGet(removed, &tid) != NULL)
					{
						/* The remaining items keep their offsets, as neighbour lists and the
						   metapage refer to elements by TID. */
						PageIndexTupleDeleteNoCompact(page, off);
						changed = true;
					}
				}
			}
			if (changed)
			{
				/* Later inserts take the freed line pointers. */
				PageSetHasFreeLinePointers(page);
				/* The page here is the working copy of the generic WAL record, so the deletions
				   above already count as free space. */
				RecordPageWithFreeSpace(index, blkno, PageGetFreeSpace(page));
				GenericXLogFinish(xlog);
			}
			else
				GenericXLogAbort(xlog);
			UnlockReleaseBuffer(buf);
		}
	}
	UnlockPage(index, HNSW_UPDATE_LOCK, ExclusiveLock);

	/* VACUUM can call this several times with the same stats: removals add up, while the live and
	   page counts are those of the latest pass. */
	stats->tuples_removed += ndead;
	stats->num_index_tuples = nlive;
	stats->num_pages = nblocks;
	MemoryContextSwitchTo(oldCtx);
	MemoryContextDelete(ctx);
	/* Carries the per-page values up the free space map, where searches for a page with room
	   start. */
	IndexFreeSpaceMapVacuum(index);
	return stats;
}

IndexBulkDeleteResult *
hnswvacuumcleanup(IndexVacuumInfo *info, IndexBulkDeleteResult *stats)
{
	Relation	index = info->index;
	BlockNumber nblocks;

	if (info->analyze_only)
		return stats;
	/* A bulk delete has already filled in the counts and updated the free space map. */
	if (stats != NULL)
		return stats;

	/* No bulk delete ran: count the elements and note the free space. */
	stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));
	nblocks = RelationGetNumberOfBlocks(index);
	for (BlockNumber blkno = HNSW_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;

		vacuum_delay_point();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (HnswIsDataPage(page))
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

			for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
			{
				ItemId		iid = PageGetItemId(page, off);

				if (ItemIdHasStorage(iid) && *(uint8 *) PageGetItem(page, iid) == HNSW_ITEM_ELEMENT)
					stats->num_index_tuples += 1;
			}
			RecordPageWithFreeSpace(index, blkno, PageGetFreeSpace(page));
		}
		UnlockReleaseBuffer(buf);
	}
	stats->num_pages = nblocks;
	IndexFreeSpaceMapVacuum(index);
	return stats;
}
