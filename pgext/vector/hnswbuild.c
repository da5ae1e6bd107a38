/*
 * CREATE INDEX for `hnsw` (ambuild, ambuildempty).
 *
 * CREATE INDEX builds the graph in memory and writes it out in one pass;
 * when it outgrows maintenance_work_mem the part built so far is written
 * and the remaining rows are inserted one by one, like later inserts.
 */
#include "postgres.h"

#include "access/tableam.h"
#include "access/xloginsert.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "storage/bufmgr.h"
#include "storage/smgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "hnsw.h"

static void
InitMetaPage(Page page, Relation index)
{
	HnswMetaPageData *meta;
	int			m, efc;

	HnswIndexParameters(index, &m, &efc);
	HnswInitPage(page, HNSW_PAGE_META);
	meta = (HnswMetaPageData *) PageGetContents(page);
	memset(meta, 0, sizeof(*meta));
	meta->magic = HNSW_MAGIC;
	meta->version = HNSW_VERSION;
	meta->m = m;
	meta->ef_construction = efc;
	ItemPointerSetInvalid(&meta->entry);
	meta->entry_level = -1;
	((PageHeader) page)->pd_lower = ((char *) meta + sizeof(HnswMetaPageData)) - (char *) page;
}

typedef struct HnswBuildState
{
	Relation	index;
	HnswGraph	graph;			/* in memory until it is written out */
	bool		spilled;		/* written out: further rows go to disk */
	Size		memory_used;
	Size		memory_limit;
	double		indtuples;
	int			dimensions;
	MemoryContext graphCtx;		/* the in-memory graph */
	MemoryContext tmpCtx;		/* per row */
} HnswBuildState;

/*
 * Lays items out on consecutive new pages. The build writes its graph
 * twice through one of these: a dry run that only learns where each item
 * lands, then the real one, so neighbour lists can name elements that come
 * later in the order.
 */
typedef struct PageWriter
{
	Relation	index;
	bool		dry_run;
	Page		page;
	BlockNumber blkno;
	bool		started;
} PageWriter;

static void
WriterFlush(PageWriter *w)
{
	Buffer		buf;

	if (!w->started)
		return;
	if (!w->dry_run)
	{
		buf = ReadBuffer(w->index, P_NEW);
		if (BufferGetBlockNumber(buf) != w->blkno)
			elog(ERROR, "hnsw build: expected block %u, got %u", w->blkno, BufferGetBlockNumber(buf));
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		memcpy(BufferGetPage(buf), w->page, BLCKSZ);
		MarkBufferDirty(buf);
		UnlockReleaseBuffer(buf);
	}
	w->started = false;
}

/* Makes sure the current page has `size` bytes free, starting a new one if not. */
static void
WriterReserve(PageWriter *w, Size size)
{
	if (w->started && PageGetFreeSpace(w->page) >= size)
		return;
	if (w->started)
	{
		WriterFlush(w);
		w->blkno++;
	}
	HnswInitPage(w->page, HNSW_PAGE_DATA);
	w->started = true;
}

static ItemPointerData
WriterAdd(PageWriter *w, void *item, Size size)
{
	ItemPointerData tid;
	OffsetNumber off;

	WriterReserve(w, MAXALIGN(size));
	off = PageAddItem(w->page, (Item) item, size, InvalidOffsetNumber, false, false);
	if (off == InvalidOffsetNumber)
		elog(ERROR, "hnsw build: failed to add an item");
	ItemPointerSet(&tid, w->blkno, off);
	return tid;
}

/*
 * Writes one pass over the nodes: element and neighbour tuple together
 * where they fit on a page. Neighbour TIDs are the nodes' positions in the
 * array; `where` turns them into element TIDs (ignored in the dry run).
 */
static void
WriteNodes(HnswBuildState *state, PageWriter *w, ItemPointerData *where)
{
	HnswGraph  *g = &state->graph;
	int			m = g->m;
	Size		maxesize = HNSW_ELEMENT_SIZE(state->dimensions);
	Size		maxnsize = HNSW_NEIGHBOR_SIZE(HnswSlotCount(m, g->max_level));
	HnswElementTuple etup = palloc0(maxesize);
	HnswNeighborTuple ntup = palloc0(maxnsize);

	for (int64 i = 0; i < g->nnodes; i++)
	{
		HnswNode   *n = g->nodes[i];
		Size		esize = HnswElementSize(n);
		Size		nsize = HNSW_NEIGHBOR_SIZE(HnswSlotCount(m, n->level));
		Size		together = MAXALIGN(esize) + MAXALIGN(nsize) + sizeof(ItemIdData);
		ItemPointerData ntid, etid;

		HnswFormNeighbors(n, m, ntup);
		if (!w->dry_run)
			for (int s = 0; s < ntup->nslots; s++)
				if (ItemPointerIsValid(&ntup->slots[s].tid))
					ntup->slots[s].tid = where[ItemPointerGetBlockNumber(&ntup->slots[s].tid)];
		if (together <= HNSW_MAX_ITEM)
		{
			WriterReserve(w, together);
			etid = WriterAdd(w, etup, esize);
			ntid = WriterAdd(w, ntup, nsize);
			((HnswElementTuple) PageGetItem(w->page, PageGetItemId(w->page, ItemPointerGetOffsetNumber(&etid))))->neighbortid = ntid;
		}
		else
		{
			ntid = WriterAdd(w, ntup, nsize);
			etid = WriterAdd(w, etup, esize);
			((HnswElementTuple) PageGetItem(w->page, PageGetItemId(w->page, ItemPointerGetOffsetNumber(&etid))))->neighbortid = ntid;
		}
		if (w->dry_run)
			where[i] = etid;
		else
		{
			/* The element's contents are filled in place: the dry run needed only its size. */
			HnswElementTuple placed = (HnswElementTuple) PageGetItem(w->page, PageGetItemId(w->page, ItemPointerGetOffsetNumber(&etid)));

			n->neighbortid = ntid;
			HnswFormElement(n, placed);
			Assert(ItemPointerEquals(&etid, &where[i]));
		}
	}
	WriterFlush(w);
	pfree(etup);
	pfree(ntup);
}

/*
 * Writes the in-memory graph after the metapage, logs every page of the
 * index whole, and leaves the graph to the pages.
 */
static void
WriteGraph(HnswBuildState *state)
{
	HnswGraph  *g = &state->graph;
	ItemPointerData *where = palloc_extended(sizeof(ItemPointerData) * Max(g->nnodes, 1), MCXT_ALLOC_HUGE);
	PageWriter	w = {state->index, true, palloc(BLCKSZ), HNSW_METAPAGE_BLKNO + 1, false};
	HnswMetaPageData meta;

	WriteNodes(state, &w, where);
	w.dry_run = false;
	w.blkno = HNSW_METAPAGE_BLKNO + 1;
	w.started = false;
	WriteNodes(state, &w, where);

	HnswReadMeta(state->index, &meta);
	meta.dimensions = state->dimensions;
	if (ItemPointerIsValid(&g->entry))
	{
		meta.entry = where[ItemPointerGetBlockNumber(&g->entry)];
		meta.entry_level = g->entry_level;
	}
	{
		Buffer		buf = ReadBuffer(state->index, HNSW_METAPAGE_BLKNO);

		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		*(HnswMetaPageData *) PageGetContents(BufferGetPage(buf)) = meta;
		MarkBufferDirty(buf);
		UnlockReleaseBuffer(buf);
	}
	if (RelationNeedsWAL(state->index))
		log_newpage_range(state->index, MAIN_FORKNUM, 0, RelationGetNumberOfBlocks(state->index), true);
	pfree(where);
	pfree(w.page);
}

static void
AddToMemoryGraph(HnswBuildState *state, Vector *v, ItemPointer heaptid)
{
	HnswGraph  *g = &state->graph;
	MemoryContext oldCtx = MemoryContextSwitchTo(state->graphCtx);
	HnswNode   *q = HnswNewNode(g, v, heaptid, g->m);

	if (g->nnodes == g->capacity)
	{
		g->capacity = g->capacity == 0 ? 1024 : g->capacity * 2;
		g->nodes = g->nodes == NULL ? palloc_extended(sizeof(HnswNode *) * g->capacity, MCXT_ALLOC_HUGE)
			: repalloc_huge(g->nodes, sizeof(HnswNode *) * g->capacity);
	}
	ItemPointerSet(&q->ref, (BlockNumber) g->nnodes, FirstOffsetNumber);
	g->nodes[g->nnodes++] = q;
	MemoryContextSwitchTo(oldCtx);

	/* The search's own allocations go with the row. */
	HnswInsertNode(g, q);
	if (!ItemPointerIsValid(&g->entry) || q->level > g->entry_level)
	{
		g->entry = q->ref;
		g->entry_level = q->level;
	}
	state->memory_used = MemoryContextMemAllocated(state->graphCtx, true);
}

static void
BuildCallback(Relation index, ItemPointer tid, Datum *values, bool *isnull,
			  bool tupleIsAlive, void *arg)
{
	HnswBuildState *state = (HnswBuildState *) arg;
	MemoryContext oldCtx = MemoryContextSwitchTo(state->tmpCtx);
	Vector	   *v = HnswIndexedVector(index, values[0], isnull[0]);

	if (v != NULL)
	{
		if (state->dimensions == 0)
			state->dimensions = v->dim;
		else if (state->dimensions != v->dim)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("expected %d dimensions, not %d", state->dimensions, v->dim)));
		if (state->spilled)
			HnswInsertOnDisk(index, v, tid);
		else
		{
			AddToMemoryGraph(state, v, tid);
			if (state->memory_used > state->memory_limit)
			{
				ereport(NOTICE,
						(errmsg("hnsw graph no longer fits into maintenance_work_mem after " INT64_FORMAT " tuples",
								state->graph.nnodes),
						 errdetail("Building will take significantly more time."),
						 errhint("Increase maintenance_work_mem to speed up builds.")));
				WriteGraph(state);
				MemoryContextReset(state->graphCtx);
				state->spilled = true;
			}
		}
		state->indtuples += 1;
	}
	MemoryContextSwitchTo(oldCtx);
	MemoryContextReset(state->tmpCtx);
}

IndexBuildResult *
hnswbuild(Relation heap, Relation index, IndexInfo *indexInfo)
{
	IndexBuildResult *result;
	HnswBuildState state;
	Buffer		meta;
	double		reltuples;
	int			typmod = TupleDescAttr(RelationGetDescr(index), 0)->atttypmod;

	if (RelationGetNumberOfBlocks(index) != 0)
		elog(ERROR, "index \"%s\" already contains data", RelationGetRelationName(index));
	if (typmod > HNSW_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("column of %d dimensions is too large for an hnsw index", typmod),
				 errdetail("An hnsw index takes vectors of at most %d dimensions.", HNSW_MAX_DIM)));

	meta = ReadBuffer(index, P_NEW);
	Assert(BufferGetBlockNumber(meta) == HNSW_METAPAGE_BLKNO);
	LockBuffer(meta, BUFFER_LOCK_EXCLUSIVE);
	InitMetaPage(BufferGetPage(meta), index);
	MarkBufferDirty(meta);
	UnlockReleaseBuffer(meta);

	memset(&state, 0, sizeof(state));
	state.index = index;
	state.memory_limit = (Size) maintenance_work_mem * 1024;
	state.graphCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw build graph", ALLOCSET_DEFAULT_SIZES);
	state.tmpCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw build row", ALLOCSET_DEFAULT_SIZES);
	HnswInitGraph(&state.graph, index, false, true);
	HnswIndexParameters(index, &state.graph.m, &state.graph.ef_construction);
	state.graph.max_level = HnswMaxLevel(state.graph.m);
	state.graph.ctx = state.graphCtx;

	reltuples = table_index_build_scan(heap, index, indexInfo, true, true,
									   BuildCallback, (void *) &state, NULL);
	if (!state.spilled)
		WriteGraph(&state);
	MemoryContextDelete(state.graphCtx);
	MemoryContextDelete(state.tmpCtx);

	result = (IndexBuildResult *) palloc(sizeof(IndexBuildResult));
	result->heap_tuples = reltuples;
	result->index_tuples = state.indtuples;
	return result;
}

/* The init fork of an unlogged index: just the metapage. */
void
hnswbuildempty(Relation index)
{
	Page		page = (Page) palloc(BLCKSZ);

	InitMetaPage(page, index);
	PageSetChecksumInplace(page, HNSW_METAPAGE_BLKNO);
	smgrwrite(RelationGetSmgr(index), INIT_FORKNUM, HNSW_METAPAGE_BLKNO, (char *) page, true);
	log_newpage(&(RelationGetSmgr(index))->smgr_rnode.node, INIT_FORKNUM,
				HNSW_METAPAGE_BLKNO, page, true);
	smgrimmedsync(RelationGetSmgr(index), INIT_FORKNUM);
	pfree(page);
}

