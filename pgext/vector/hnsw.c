/*
 * The `hnsw` index access method.
 *
 * The index keeps every (vector, heap TID) pair in plain pages and answers an
 * ORDER BY <distance operator> scan exactly: the first fetch computes the
 * distance of every entry to the query with the operator class's distance
 * function, which is the function behind the ordering operator, and each
 * fetch then returns the TID of the nearest entry not yet returned. Visibility is left to the executor's
 * heap fetch, so inserts, updates and deletes are seen as MVCC says; VACUUM
 * removes the entries of dead tuples and makes their space reusable.
 *
 * The storage parameters m and ef_construction and the setting
 * hnsw.ef_search are accepted and validated; an exact scan has no use for
 * them.
 *
 * Layout: block 0 is a metapage, every other block holds index tuples of one
 * column (the vector, or a null). Changes are WAL-logged as generic records.
 */
#include "postgres.h"

#include <float.h>
#include <math.h>

#include "access/amapi.h"
#include "access/generic_xlog.h"
#include "access/reloptions.h"
#include "access/relscan.h"
#include "access/tableam.h"
#include "access/xloginsert.h"
#include "catalog/index.h"
#include "commands/vacuum.h"
#include "miscadmin.h"
#include "nodes/pathnodes.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "storage/lmgr.h"
#include "storage/smgr.h"
#include "utils/float.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/selfuncs.h"

#include "vector.h"

#define HNSW_MAGIC			0x4C574E48	/* "HNWL" */
#define HNSW_VERSION		1
#define HNSW_METAPAGE_BLKNO	0
#define HNSW_DISTANCE_PROC	1

#define HNSW_PAGE_META		1
#define HNSW_PAGE_DATA		2

/* The largest vector an index tuple can hold within one page. */
#define HNSW_MAX_DIM		2000

typedef struct HnswPageOpaqueData
{
	uint16		flags;
	uint16		page_id;		/* HNSW_PAGE_ID, to tell our pages apart */
} HnswPageOpaqueData;

typedef HnswPageOpaqueData *HnswPageOpaque;

#define HNSW_PAGE_ID		0xFF91
#define HnswPageGetOpaque(page) ((HnswPageOpaque) PageGetSpecialPointer(page))

typedef struct HnswMetaPageData
{
	uint32		magic;
	uint32		version;
} HnswMetaPageData;

typedef struct HnswOptions
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int			m;
	int			ef_construction;
} HnswOptions;

#define HNSW_DEFAULT_M				16
#define HNSW_MIN_M					2
#define HNSW_MAX_M					100
#define HNSW_DEFAULT_EF_CONSTRUCTION	64
#define HNSW_MIN_EF_CONSTRUCTION	4
#define HNSW_MAX_EF_CONSTRUCTION	1000

static relopt_kind hnsw_relopt_kind;
static int	hnsw_ef_search = 40;

void		_PG_init(void);

void
_PG_init(void)
{
	hnsw_relopt_kind = add_reloption_kind();
	add_int_reloption(hnsw_relopt_kind, "m", "Maximum number of connections per node",
					  HNSW_DEFAULT_M, HNSW_MIN_M, HNSW_MAX_M, AccessExclusiveLock);
	add_int_reloption(hnsw_relopt_kind, "ef_construction",
					  "Size of the dynamic candidate list while building",
					  HNSW_DEFAULT_EF_CONSTRUCTION, HNSW_MIN_EF_CONSTRUCTION,
					  HNSW_MAX_EF_CONSTRUCTION, AccessExclusiveLock);
	DefineCustomIntVariable("hnsw.ef_search",
							"Size of the dynamic candidate list while searching.",
							"Index scans are exact, so the value does not change results.",
							&hnsw_ef_search, 40, 1, 1000, PGC_USERSET, 0,
							NULL, NULL, NULL);
	MarkGUCPrefixReserved("hnsw");
}

/* ---- pages ---- */

static void
InitPage(Page page, uint16 flags)
{
	HnswPageOpaque opaque;

	PageInit(page, BLCKSZ, sizeof(HnswPageOpaqueData));
	opaque = HnswPageGetOpaque(page);
	opaque->flags = flags;
	opaque->page_id = HNSW_PAGE_ID;
}

static void
InitMetaPage(Page page)
{
	HnswMetaPageData *meta;

	InitPage(page, HNSW_PAGE_META);
	meta = (HnswMetaPageData *) PageGetContents(page);
	meta->magic = HNSW_MAGIC;
	meta->version = HNSW_VERSION;
	((PageHeader) page)->pd_lower = ((char *) meta + sizeof(HnswMetaPageData)) - (char *) page;
}

static bool
IsDataPage(Page page)
{
	return !PageIsNew(page) && HnswPageGetOpaque(page)->flags == HNSW_PAGE_DATA;
}

static void
CheckMetaPage(Relation index)
{
	Buffer		buf = ReadBuffer(index, HNSW_METAPAGE_BLKNO);
	Page		page;
	HnswMetaPageData *meta;

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	meta = (HnswMetaPageData *) PageGetContents(page);
	if (PageIsNew(page) || meta->magic != HNSW_MAGIC)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("index \"%s\" is not an hnsw index", RelationGetRelationName(index))));
	if (meta->version != HNSW_VERSION)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("index \"%s\" has version %u, expected %u; rebuild it with REINDEX",
						RelationGetRelationName(index), meta->version, HNSW_VERSION)));
	UnlockReleaseBuffer(buf);
}

/* The index tuple of one value, with a clear error for vectors too large. */
static IndexTuple
FormEntry(Relation index, Datum *values, bool *isnull, ItemPointer tid)
{
	IndexTuple	itup;
	Datum		value = values[0];

	if (!isnull[0])
	{
		Vector	   *v = DatumGetVector(value);

		if (v->dim > HNSW_MAX_DIM)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("vector of %d dimensions is too large for an hnsw index", v->dim),
					 errdetail("An hnsw index takes vectors of at most %d dimensions.", HNSW_MAX_DIM)));
		value = PointerGetDatum(v);
	}
	itup = index_form_tuple(RelationGetDescr(index), &value, isnull);
	itup->t_tid = *tid;
	return itup;
}

/* ---- building ---- */

typedef struct HnswBuildState
{
	Relation	index;
	Buffer		buf;			/* current data page, or InvalidBuffer */
	double		indtuples;
	MemoryContext tmpCtx;
} HnswBuildState;

static Buffer
NewBuffer(Relation index)
{
	Buffer		buf;

	LockRelationForExtension(index, ExclusiveLock);
	buf = ReadBuffer(index, P_NEW);
	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	UnlockRelationForExtension(index, ExclusiveLock);
	return buf;
}

static void
BuildAdd(HnswBuildState *state, IndexTuple itup)
{
	Size		itemsz = MAXALIGN(IndexTupleSize(itup));
	Page		page;

	if (BufferIsValid(state->buf))
	{
		page = BufferGetPage(state->buf);
		if (PageGetFreeSpace(page) < itemsz)
		{
			MarkBufferDirty(state->buf);
			UnlockReleaseBuffer(state->buf);
			state->buf = InvalidBuffer;
		}
	}
	if (!BufferIsValid(state->buf))
	{
		state->buf = NewBuffer(state->index);
		InitPage(BufferGetPage(state->buf), HNSW_PAGE_DATA);
	}
	page = BufferGetPage(state->buf);
	if (PageAddItem(page, (Item) itup, itemsz, InvalidOffsetNumber, false, false) == InvalidOffsetNumber)
		elog(ERROR, "failed to add index item to \"%s\"", RelationGetRelationName(state->index));
}

static void
BuildCallback(Relation index, ItemPointer tid, Datum *values, bool *isnull,
			  bool tupleIsAlive, void *arg)
{
	HnswBuildState *state = (HnswBuildState *) arg;
	MemoryContext oldCtx = MemoryContextSwitchTo(state->tmpCtx);

	BuildAdd(state, FormEntry(index, values, isnull, tid));
	state->indtuples += 1;
	MemoryContextSwitchTo(oldCtx);
	MemoryContextReset(state->tmpCtx);
}

static IndexBuildResult *
hnswbuild(Relation heap, Relation index, IndexInfo *indexInfo)
{
	IndexBuildResult *result;
	HnswBuildState state;
	Buffer		meta;
	double		reltuples;

	if (RelationGetNumberOfBlocks(index) != 0)
		elog(ERROR, "index \"%s\" already contains data", RelationGetRelationName(index));
	if (TupleDescAttr(RelationGetDescr(index), 0)->atttypmod > HNSW_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("column of %d dimensions is too large for an hnsw index",
						TupleDescAttr(RelationGetDescr(index), 0)->atttypmod),
				 errdetail("An hnsw index takes vectors of at most %d dimensions.", HNSW_MAX_DIM)));

	meta = NewBuffer(index);
	Assert(BufferGetBlockNumber(meta) == HNSW_METAPAGE_BLKNO);
	InitMetaPage(BufferGetPage(meta));
	MarkBufferDirty(meta);
	UnlockReleaseBuffer(meta);

	state.index = index;
	state.buf = InvalidBuffer;
	state.indtuples = 0;
	state.tmpCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw build", ALLOCSET_DEFAULT_SIZES);

	reltuples = table_index_build_scan(heap, index, indexInfo, true, true,
									   BuildCallback, (void *) &state, NULL);

	if (BufferIsValid(state.buf))
	{
		MarkBufferDirty(state.buf);
		UnlockReleaseBuffer(state.buf);
	}
	MemoryContextDelete(state.tmpCtx);

	if (RelationNeedsWAL(index))
		log_newpage_range(index, MAIN_FORKNUM, 0, RelationGetNumberOfBlocks(index), true);

	result = (IndexBuildResult *) palloc(sizeof(IndexBuildResult));
	result->heap_tuples = reltuples;
	result->index_tuples = state.indtuples;
	return result;
}

/* The init fork of an unlogged index: just the metapage. */
static void
hnswbuildempty(Relation index)
{
	Page		page = (Page) palloc(BLCKSZ);

	InitMetaPage(page);
	PageSetChecksumInplace(page, HNSW_METAPAGE_BLKNO);
	smgrwrite(RelationGetSmgr(index), INIT_FORKNUM, HNSW_METAPAGE_BLKNO, (char *) page, true);
	log_newpage(&(RelationGetSmgr(index))->smgr_rnode.node, INIT_FORKNUM,
				HNSW_METAPAGE_BLKNO, page, true);
	smgrimmedsync(RelationGetSmgr(index), INIT_FORKNUM);
	pfree(page);
}

/* ---- inserting ---- */

/* Adds the tuple to the page of buf if it fits; buf is locked exclusively. */
static bool
TryAdd(Relation index, Buffer buf, IndexTuple itup, Size itemsz)
{
	GenericXLogState *xlog = GenericXLogStart(index);
	Page		page = GenericXLogRegisterBuffer(xlog, buf, 0);

	if (PageIsNew(page))
		InitPage(page, HNSW_PAGE_DATA);
	if (!IsDataPage(page) || PageGetFreeSpace(page) < itemsz)
	{
		GenericXLogAbort(xlog);
		return false;
	}
	if (PageAddItem(page, (Item) itup, itemsz, InvalidOffsetNumber, false, false) == InvalidOffsetNumber)
		elog(ERROR, "failed to add index item to \"%s\"", RelationGetRelationName(index));
	GenericXLogFinish(xlog);
	return true;
}

static bool
hnswinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid,
		   Relation heap, IndexUniqueCheck checkUnique, bool indexUnchanged,
		   IndexInfo *indexInfo)
{
	MemoryContext ctx = AllocSetContextCreate(CurrentMemoryContext, "hnsw insert", ALLOCSET_SMALL_SIZES);
	MemoryContext oldCtx = MemoryContextSwitchTo(ctx);
	IndexTuple	itup = FormEntry(index, values, isnull, heap_tid);
	Size		itemsz = MAXALIGN(IndexTupleSize(itup));
	BlockNumber blkno;
	Buffer		buf;

	/* A page with room according to the free space map, else the last page. */
	blkno = GetPageWithFreeSpace(index, itemsz);
	while (blkno != InvalidBlockNumber)
	{
		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		if (TryAdd(index, buf, itup, itemsz))
		{
			UnlockReleaseBuffer(buf);
			goto done;
		}
		blkno = RecordAndGetPageWithFreeSpace(index, blkno, PageGetFreeSpace(BufferGetPage(buf)), itemsz);
		UnlockReleaseBuffer(buf);
	}

	/*
	 * The last page, else a new one. Another backend may lock a new page
	 * before its creator does and fill it, so a new page is treated like
	 * any other: initialised by whoever locks it first.
	 */
	for (;;)
	{
		blkno = RelationGetNumberOfBlocks(index);
		if (blkno > HNSW_METAPAGE_BLKNO + 1)
		{
			buf = ReadBuffer(index, blkno - 1);
			LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
			if (TryAdd(index, buf, itup, itemsz))
			{
				UnlockReleaseBuffer(buf);
				break;
			}
			UnlockReleaseBuffer(buf);
		}

		buf = NewBuffer(index);
		if (TryAdd(index, buf, itup, itemsz))
		{
			UnlockReleaseBuffer(buf);
			break;
		}
		UnlockReleaseBuffer(buf);
	}

done:
	MemoryContextSwitchTo(oldCtx);
	MemoryContextDelete(ctx);
	return false;
}

/* ---- vacuum ---- */

static IndexBulkDeleteResult *
hnswbulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
			   IndexBulkDeleteCallback callback, void *callback_state)
{
	Relation	index = info->index;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);

	if (stats == NULL)
		stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));

	for (BlockNumber blkno = HNSW_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		GenericXLogState *xlog;
		Page		page;
		OffsetNumber deletable[MaxOffsetNumber];
		int			ndeletable = 0;
		OffsetNumber maxoff;
		Size		freespace;

		vacuum_delay_point();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		xlog = GenericXLogStart(index);
		page = GenericXLogRegisterBuffer(xlog, buf, 0);
		if (!IsDataPage(page))
		{
			GenericXLogAbort(xlog);
			UnlockReleaseBuffer(buf);
			continue;
		}
		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			IndexTuple	itup = (IndexTuple) PageGetItem(page, PageGetItemId(page, off));

			if (callback(&itup->t_tid, callback_state))
				deletable[ndeletable++] = off;
			else
				stats->num_index_tuples += 1;
		}
		if (ndeletable > 0)
			PageIndexMultiDelete(page, deletable, ndeletable);
		/* The page copy goes away with the WAL state. */
		freespace = PageGetFreeSpace(page);
		if (ndeletable > 0)
		{
			GenericXLogFinish(xlog);
			stats->tuples_removed += ndeletable;
		}
		else
			GenericXLogAbort(xlog);
		RecordPageWithFreeSpace(index, blkno, freespace);
		UnlockReleaseBuffer(buf);
	}
	stats->num_pages = nblocks;
	IndexFreeSpaceMapVacuum(index);
	return stats;
}

static IndexBulkDeleteResult *
hnswvacuumcleanup(IndexVacuumInfo *info, IndexBulkDeleteResult *stats)
{
	Relation	index = info->index;
	BlockNumber nblocks;

	if (info->analyze_only)
		return stats;
	if (stats != NULL)
		return stats;

	/* No bulk delete ran: count the entries and note the free space. */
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
		if (IsDataPage(page))
		{
			stats->num_index_tuples += PageGetMaxOffsetNumber(page);
			RecordPageWithFreeSpace(index, blkno, PageGetFreeSpace(page));
		}
		UnlockReleaseBuffer(buf);
	}
	stats->num_pages = nblocks;
	IndexFreeSpaceMapVacuum(index);
	return stats;
}

/* ---- planning ---- */

/*
 * An ordered scan computes one distance per entry before it returns its
 * first row and then hands out rows at the cost of a heap fetch each.
 */
static void
hnswcostestimate(PlannerInfo *root, IndexPath *path, double loop_count,
				 Cost *indexStartupCost, Cost *indexTotalCost,
				 Selectivity *indexSelectivity, double *indexCorrelation,
				 double *indexPages)
{
	GenericCosts costs;
	double		entries;

	MemSet(&costs, 0, sizeof(costs));
	genericcostestimate(root, path, loop_count, &costs);

	*indexSelectivity = costs.indexSelectivity;
	*indexCorrelation = 0;
	*indexPages = costs.numIndexPages;

	if (path->indexorderbys == NIL)
	{
		/* Without an ordering the index has nothing to offer. */
		*indexStartupCost = disable_cost;
		*indexTotalCost = disable_cost;
		return;
	}

	entries = Max(path->indexinfo->tuples, 1.0);
	*indexStartupCost = entries * (cpu_index_tuple_cost + cpu_operator_cost);
	*indexTotalCost = *indexStartupCost + entries * cpu_index_tuple_cost;
}

static bytea *
hnswoptions(Datum reloptions, bool validate)
{
	static const relopt_parse_elt tab[] = {
		{"m", RELOPT_TYPE_INT, offsetof(HnswOptions, m)},
		{"ef_construction", RELOPT_TYPE_INT, offsetof(HnswOptions, ef_construction)},
	};
	HnswOptions *opts;

	opts = (HnswOptions *) build_reloptions(reloptions, validate, hnsw_relopt_kind,
											sizeof(HnswOptions), tab, lengthof(tab));
	if (validate && opts != NULL && opts->ef_construction < 2 * opts->m)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("ef_construction must be greater than or equal to 2 * m"),
				 errdetail("ef_construction is %d and m is %d.", opts->ef_construction, opts->m)));
	return (bytea *) opts;
}

static bool
hnswvalidate(Oid opclassoid)
{
	return true;
}

/* ---- scanning ---- */

typedef struct HnswEntry
{
	ItemPointerData tid;
	double		distance;
	bool		isnull;			/* the indexed value or the query is null */
} HnswEntry;

typedef struct HnswScanOpaqueData
{
	bool		loaded;
	bool		ordered;		/* entries form a heap by distance */
	HnswEntry  *entries;
	int64		nentries;
	int64		capacity;
	int64		next;			/* unordered scans: next entry to return */
	int64		heapsize;		/* ordered scans: entries still in the heap */
	MemoryContext scanCtx;		/* holds the entries; reset at every rescan */
	MemoryContext tmpCtx;		/* per-page work */
} HnswScanOpaqueData;

typedef HnswScanOpaqueData *HnswScanOpaque;

/* Ascending distance as float8 sorts it (NaN after every number), nulls last. */
static int
CompareEntries(const void *a, const void *b)
{
	const HnswEntry *x = (const HnswEntry *) a;
	const HnswEntry *y = (const HnswEntry *) b;
	int			c;

	if (x->isnull != y->isnull)
		return x->isnull ? 1 : -1;
	if (!x->isnull)
	{
		c = float8_cmp_internal(x->distance, y->distance);
		if (c != 0)
			return c;
	}
	return ItemPointerCompare((ItemPointer) &x->tid, (ItemPointer) &y->tid);
}

static void
AddEntry(HnswScanOpaque so, ItemPointer tid, double distance, bool isnull)
{
	if (so->nentries == so->capacity)
	{
		Size		newcap = so->capacity == 0 ? 1024 : so->capacity * 2;

		if (newcap * sizeof(HnswEntry) > MaxAllocHugeSize)
			elog(ERROR, "too many entries in hnsw index scan");
		if (so->entries == NULL)
			so->entries = MemoryContextAllocHuge(so->scanCtx, newcap * sizeof(HnswEntry));
		else
			so->entries = repalloc_huge(so->entries, newcap * sizeof(HnswEntry));
		so->capacity = newcap;
	}
	so->entries[so->nentries].tid = *tid;
	so->entries[so->nentries].distance = distance;
	so->entries[so->nentries].isnull = isnull;
	so->nentries++;
}

/*
 * Ordered scans keep the entries in a binary min-heap: building it costs one
 * pass, and each row returned costs a logarithmic step, so a LIMIT query does
 * not pay for sorting rows it never reads.
 */
static void
SiftDown(HnswEntry *heap, int64 size, int64 i)
{
	HnswEntry	item = heap[i];

	for (;;)
	{
		int64		child = 2 * i + 1;

		if (child >= size)
			break;
		if (child + 1 < size && CompareEntries(&heap[child + 1], &heap[child]) < 0)
			child++;
		if (CompareEntries(&heap[child], &item) >= 0)
			break;
		heap[i] = heap[child];
		i = child;
	}
	heap[i] = item;
}

static void
BuildHeap(HnswEntry *heap, int64 size)
{
	for (int64 i = size / 2 - 1; i >= 0; i--)
		SiftDown(heap, size, i);
}

/* Moves the smallest entry to the end of the heap's part of the array. */
static HnswEntry *
PopHeap(HnswEntry *heap, int64 *size)
{
	HnswEntry	top = heap[0];

	(*size)--;
	heap[0] = heap[*size];
	heap[*size] = top;
	if (*size > 0)
		SiftDown(heap, *size, 0);
	return &heap[*size];
}

static void
LoadEntries(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;
	Relation	index = scan->indexRelation;
	TupleDesc	tupdesc = RelationGetDescr(index);
	BufferAccessStrategy bas = NULL;
	FmgrInfo   *procinfo = index_getprocinfo(index, 1, HNSW_DISTANCE_PROC);
	Oid			collation = index->rd_indcollation[0];
	bool		ordered = scan->numberOfOrderBys > 0 &&
		!(scan->orderByData[0].sk_flags & SK_ISNULL);
	Datum		query = (Datum) 0;
	BlockNumber nblocks;

	CheckMetaPage(index);
	if (ordered)
		query = PointerGetDatum(PG_DETOAST_DATUM(scan->orderByData[0].sk_argument));

	/* Like a sequential scan, a large index is read through a small ring of buffers. */
	nblocks = RelationGetNumberOfBlocks(index);
	if (nblocks > (BlockNumber) (NBuffers / 4))
		bas = GetAccessStrategy(BAS_BULKREAD);
	for (BlockNumber blkno = HNSW_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;
		MemoryContext oldCtx;

		CHECK_FOR_INTERRUPTS();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, bas);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (IsDataPage(page))
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

			oldCtx = MemoryContextSwitchTo(so->tmpCtx);
			for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
			{
				IndexTuple	itup = (IndexTuple) PageGetItem(page, PageGetItemId(page, off));
				bool		isnull;
				Datum		value = index_getattr(itup, 1, tupdesc, &isnull);
				double		distance = 0;

				if (!isnull && ordered)
					distance = DatumGetFloat8(FunctionCall2Coll(procinfo, collation, value, query));
				AddEntry(so, &itup->t_tid, distance, isnull || !ordered);
			}
			MemoryContextSwitchTo(oldCtx);
			MemoryContextReset(so->tmpCtx);
		}
		UnlockReleaseBuffer(buf);
	}
	if (bas != NULL)
		FreeAccessStrategy(bas);

	so->ordered = ordered;
	so->heapsize = so->nentries;
	if (ordered)
		BuildHeap(so->entries, so->nentries);
	so->loaded = true;
}

static IndexScanDesc
hnswbeginscan(Relation index, int nkeys, int norderbys)
{
	IndexScanDesc scan = RelationGetIndexScan(index, nkeys, norderbys);
	HnswScanOpaque so = (HnswScanOpaque) palloc0(sizeof(HnswScanOpaqueData));

	so->scanCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw scan", ALLOCSET_DEFAULT_SIZES);
	so->tmpCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw scan page", ALLOCSET_DEFAULT_SIZES);
	scan->opaque = so;
	if (norderbys > 0)
	{
		scan->xs_orderbyvals = (Datum *) palloc0(sizeof(Datum) * norderbys);
		scan->xs_orderbynulls = (bool *) palloc(sizeof(bool) * norderbys);
		memset(scan->xs_orderbynulls, true, sizeof(bool) * norderbys);
	}
	return scan;
}

static void
hnswrescan(IndexScanDesc scan, ScanKey keys, int nkeys, ScanKey orderbys, int norderbys)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;

	if (keys && scan->numberOfKeys > 0)
		memmove(scan->keyData, keys, scan->numberOfKeys * sizeof(ScanKeyData));
	if (orderbys && scan->numberOfOrderBys > 0)
		memmove(scan->orderByData, orderbys, scan->numberOfOrderBys * sizeof(ScanKeyData));

	MemoryContextReset(so->scanCtx);
	so->entries = NULL;
	so->nentries = 0;
	so->capacity = 0;
	so->next = 0;
	so->heapsize = 0;
	so->loaded = false;
}

static bool
hnswgettuple(IndexScanDesc scan, ScanDirection dir)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;
	HnswEntry  *e;

	if (dir != ForwardScanDirection)
		elog(ERROR, "hnsw index scans go forward only");
	if (!so->loaded)
		LoadEntries(scan);
	if (so->ordered)
	{
		if (so->heapsize == 0)
			return false;
		e = PopHeap(so->entries, &so->heapsize);
	}
	else
	{
		if (so->next >= so->nentries)
			return false;
		e = &so->entries[so->next++];
	}
	scan->xs_heaptid = e->tid;
	scan->xs_recheck = false;
	scan->xs_recheckorderby = false;
	if (scan->numberOfOrderBys > 0)
	{
		scan->xs_orderbyvals[0] = Float8GetDatum(e->distance);
		scan->xs_orderbynulls[0] = e->isnull;
	}
	return true;
}

static void
hnswendscan(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;

	MemoryContextDelete(so->scanCtx);
	MemoryContextDelete(so->tmpCtx);
	pfree(so);
	scan->opaque = NULL;
}

/* ---- handler ---- */

PG_FUNCTION_INFO_V1(hnswhandler);
Datum
hnswhandler(PG_FUNCTION_ARGS)
{
	IndexAmRoutine *am = makeNode(IndexAmRoutine);

	am->amstrategies = 0;
	am->amsupport = 1;
	am->amoptsprocnum = 0;
	am->amcanorder = false;
	am->amcanorderbyop = true;
	am->amcanbackward = false;
	am->amcanunique = false;
	am->amcanmulticol = false;
	am->amoptionalkey = true;
	am->amsearcharray = false;
	am->amsearchnulls = false;
	am->amstorage = false;
	am->amclusterable = false;
	am->ampredlocks = false;
	am->amcanparallel = false;
	am->amcaninclude = false;
	am->amusemaintenanceworkmem = false;
	am->amparallelvacuumoptions = VACUUM_OPTION_PARALLEL_BULKDEL;
	am->amkeytype = InvalidOid;

	am->ambuild = hnswbuild;
	am->ambuildempty = hnswbuildempty;
	am->aminsert = hnswinsert;
	am->ambulkdelete = hnswbulkdelete;
	am->amvacuumcleanup = hnswvacuumcleanup;
	am->amcanreturn = NULL;
	am->amcostestimate = hnswcostestimate;
	am->amoptions = hnswoptions;
	am->amproperty = NULL;
	am->ambuildphasename = NULL;
	am->amvalidate = hnswvalidate;
	am->amadjustmembers = NULL;
	am->ambeginscan = hnswbeginscan;
	am->amrescan = hnswrescan;
	am->amgettuple = hnswgettuple;
	am->amgetbitmap = NULL;
	am->amendscan = hnswendscan;
	am->ammarkpos = NULL;
	am->amrestrpos = NULL;
	am->amestimateparallelscan = NULL;
	am->aminitparallelscan = NULL;
	am->amparallelrescan = NULL;

	PG_RETURN_POINTER(am);
}
