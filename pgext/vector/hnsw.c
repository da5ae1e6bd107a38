/*
 * The `hnsw` index access method: build, insert, vacuum, scan. The graph
 * itself is in hnswgraph.c; hnsw.h describes the pages.
 *
 * CREATE INDEX builds the graph in memory and writes it out in one pass;
 * when it outgrows maintenance_work_mem the part built so far is written
 * and the remaining rows are inserted one by one, like later inserts. An
 * insert links the new element into the graph on disk and repairs the lists
 * of its neighbours. VACUUM removes the elements of dead rows, reconnects
 * the lists that named them and frees their items. An ordered scan explores
 * the graph with a candidate list of hnsw.ef_search elements and returns
 * those, nearest first: at most hnsw.ef_search rows per scan, unless
 * hnsw.iterative_scan lets it go on.
 *
 * Concurrency: inserts hold the update lock in share mode (exclusive when
 * they change the entry point), VACUUM holds it exclusively while it
 * changes the graph; scans take only buffer locks, one at a time. Every page
 * change is a generic WAL record, the pages of a build are logged whole.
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
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/selfuncs.h"

#include "hnsw.h"

typedef struct HnswOptions
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int			m;
	int			ef_construction;
} HnswOptions;

static relopt_kind hnsw_relopt_kind;
static int	hnsw_ef_search = HNSW_DEFAULT_EF_SEARCH;

/*
 * Iterative scans: an ordered scan whose first ef_search rows are used up
 * goes on exploring the graph from the nodes it passed over, until the
 * query stops asking for rows, it has reached hnsw.max_scan_tuples nodes
 * or its memory passes work_mem times hnsw.scan_mem_multiplier; then it
 * returns the nodes it passed over, nearest first, and ends. relaxed_order
 * returns each batch in order, a batch may start nearer than the last row
 * of the one before; strict_order skips such rows, so that the rows come
 * in order of distance.
 */
typedef enum HnswIterativeScan
{
	HNSW_ITERATIVE_SCAN_OFF,
	HNSW_ITERATIVE_SCAN_RELAXED,
	HNSW_ITERATIVE_SCAN_STRICT
} HnswIterativeScan;

static const struct config_enum_entry hnsw_iterative_scan_options[] = {
	{"off", HNSW_ITERATIVE_SCAN_OFF, false},
	{"relaxed_order", HNSW_ITERATIVE_SCAN_RELAXED, false},
	{"strict_order", HNSW_ITERATIVE_SCAN_STRICT, false},
	{NULL, 0, false}
};

static int	hnsw_iterative_scan = HNSW_ITERATIVE_SCAN_OFF;
static int	hnsw_max_scan_tuples = 20000;
static double hnsw_scan_mem_multiplier = 1;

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
							"An index scan returns at most this many rows.",
							&hnsw_ef_search, HNSW_DEFAULT_EF_SEARCH, 1, HNSW_MAX_EF_SEARCH,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomEnumVariable("hnsw.iterative_scan", "Sets the mode for iterative scans.",
							 "off returns at most hnsw.ef_search rows per scan.",
							 &hnsw_iterative_scan, HNSW_ITERATIVE_SCAN_OFF, hnsw_iterative_scan_options,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("hnsw.max_scan_tuples",
							"Sets the max number of tuples to visit for iterative scans.",
							"Approximate; the first ef_search rows of a scan are not bounded by it.",
							&hnsw_max_scan_tuples, 20000, 1, INT_MAX,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomRealVariable("hnsw.scan_mem_multiplier",
							 "Sets the multiple of work_mem to use for iterative scans.",
							 NULL, &hnsw_scan_mem_multiplier, 1, 1, 1000,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("hnsw");
}

static void
IndexParameters(Relation index, int *m, int *ef_construction)
{
	HnswOptions *opts = (HnswOptions *) index->rd_options;

	*m = opts ? opts->m : HNSW_DEFAULT_M;
	*ef_construction = opts ? opts->ef_construction : HNSW_DEFAULT_EF_CONSTRUCTION;
}

static void
InitMetaPage(Page page, Relation index)
{
	HnswMetaPageData *meta;
	int			m, efc;

	IndexParameters(index, &m, &efc);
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

static void
CheckDimensions(int dim)
{
	if (dim > HNSW_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vector of %d dimensions is too large for an hnsw index", dim),
				 errdetail("An hnsw index takes vectors of at most %d dimensions.", HNSW_MAX_DIM)));
}

/*
 * The vector to index, or NULL for a value the index leaves out: a null, or
 * a zero vector under an operator class with a norm (cosine), which has no
 * direction and so no distance to anything.
 */
static Vector *
IndexedVector(Relation index, Datum value, bool isnull)
{
	Vector	   *v;
	Oid			normproc;

	if (isnull)
		return NULL;
	v = DatumGetVector(value);
	CheckDimensions(v->dim);
	normproc = index_getprocid(index, 1, HNSW_NORM_PROC);
	if (OidIsValid(normproc) &&
		DatumGetFloat8(OidFunctionCall1Coll(normproc, index->rd_indcollation[0], PointerGetDatum(v))) == 0)
		return NULL;
	return v;
}

static HnswNode *
NewNode(HnswGraph *g, Vector *v, ItemPointer heaptid, int m)
{
	HnswNode   *n = palloc0(sizeof(HnswNode));
	int			nslots;

	n->heaptid = *heaptid;
	ItemPointerSetInvalid(&n->neighbortid);
	n->level = HnswRandomLevel(g);
	n->vec = palloc(VARSIZE(v));
	memcpy(n->vec, v, VARSIZE(v));
	nslots = HnswSlotCount(m, n->level);
	n->slots = palloc(sizeof(HnswNeighbor) * nslots);
	for (int i = 0; i < nslots; i++)
	{
		ItemPointerSetInvalid(&n->slots[i].tid);
		n->slots[i].distance = 0;
	}
	return n;
}

/* ---- inserting into the pages ---- */

/*
 * Links one vector into the graph on disk. Concurrent inserts share the
 * update lock; the one that changes the entry point (the first element, or
 * one above the top layer) holds it alone.
 */
static void
InsertOnDisk(Relation index, Vector *v, ItemPointer heaptid)
{
	HnswMetaPageData meta;
	HnswGraph	g;
	HnswNode   *q;
	LOCKMODE	mode = ShareLock;

	LockPage(index, HNSW_UPDATE_LOCK, mode);
	HnswInitGraph(&g, index, true, true);
	q = NewNode(&g, v, heaptid, g.m);
	if (!ItemPointerIsValid(&g.entry) || q->level > g.entry_level)
	{
		UnlockPage(index, HNSW_UPDATE_LOCK, mode);
		mode = ExclusiveLock;
		LockPage(index, HNSW_UPDATE_LOCK, mode);
		HnswInitGraph(&g, index, true, true);
	}
	HnswReadMeta(index, &meta);
	if (meta.dimensions != 0 && meta.dimensions != (uint32) v->dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %u dimensions, not %d", meta.dimensions, v->dim)));

	HnswInsertNode(&g, q);

	if (meta.dimensions == 0 || !ItemPointerIsValid(&meta.entry) || q->level > meta.entry_level)
	{
		Assert(mode == ExclusiveLock);
		meta.dimensions = v->dim;
		if (!ItemPointerIsValid(&meta.entry) || q->level > meta.entry_level)
		{
			meta.entry = q->ref;
			meta.entry_level = q->level;
		}
		HnswWriteMeta(index, &meta);
	}
	UnlockPage(index, HNSW_UPDATE_LOCK, mode);
}

static bool
hnswinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid,
		   Relation heap, IndexUniqueCheck checkUnique, bool indexUnchanged,
		   IndexInfo *indexInfo)
{
	MemoryContext ctx = AllocSetContextCreate(CurrentMemoryContext, "hnsw insert", ALLOCSET_DEFAULT_SIZES);
	MemoryContext oldCtx = MemoryContextSwitchTo(ctx);
	Vector	   *v = IndexedVector(index, values[0], isnull[0]);

	if (v != NULL)
		InsertOnDisk(index, v, heap_tid);
	MemoryContextSwitchTo(oldCtx);
	MemoryContextDelete(ctx);
	return false;
}

/* ---- building ---- */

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
	HnswNode   *q = NewNode(g, v, heaptid, g->m);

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
	Vector	   *v = IndexedVector(index, values[0], isnull[0]);

	if (v != NULL)
	{
		if (state->dimensions == 0)
			state->dimensions = v->dim;
		else if (state->dimensions != v->dim)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("expected %d dimensions, not %d", state->dimensions, v->dim)));
		if (state->spilled)
			InsertOnDisk(index, v, tid);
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

static IndexBuildResult *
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
	IndexParameters(index, &state.graph.m, &state.graph.ef_construction);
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
static void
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

/* ---- vacuum ---- */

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
static IndexBulkDeleteResult *
hnswbulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
			   IndexBulkDeleteCallback callback, void *callback_state)
{
	Relation	index = info->index;
	MemoryContext ctx, oldCtx;
	HnswNodeMap *removed;		/* element and neighbour TIDs to free */
	LiveElement *live;
	int64		nlive = 0, livecap = 1024, ndead = 0;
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
				if (etup->kind != HNSW_ITEM_ELEMENT)
					continue;
				ItemPointerSet(&e.ref, blkno, off);
				e.level = etup->level;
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
					livecap *= 2;
					live = repalloc_huge(live, sizeof(LiveElement) * livecap);
				}
				live[nlive++] = e;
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
				ItemPointerSetInvalid(&meta.entry);
				meta.entry_level = -1;
			}
			HnswWriteMeta(index, &meta);
		}

		/* The node cache is dropped now and then to keep memory bounded. */
		for (int64 i = 0; i < nlive; i++)
		{
			HnswNode   *n;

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
				for (OffsetNumber off = maxoff; off >= FirstOffsetNumber; off--)
				{
					ItemPointerData tid;

					ItemPointerSet(&tid, blkno, off);
					if (ItemIdHasStorage(PageGetItemId(page, off)) && HnswMapGet(removed, &tid) != NULL)
					{
						PageIndexTupleDeleteNoCompact(page, off);
						changed = true;
					}
				}
			}
			if (changed)
			{
				/* Later inserts take the freed line pointers. */
				PageSetHasFreeLinePointers(page);
				RecordPageWithFreeSpace(index, blkno, PageGetFreeSpace(page));
				GenericXLogFinish(xlog);
			}
			else
				GenericXLogAbort(xlog);
			UnlockReleaseBuffer(buf);
		}
	}
	UnlockPage(index, HNSW_UPDATE_LOCK, ExclusiveLock);

	stats->tuples_removed += ndead;
	stats->num_index_tuples = nlive;
	stats->num_pages = nblocks;
	MemoryContextSwitchTo(oldCtx);
	MemoryContextDelete(ctx);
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

/* ---- planning ---- */

/*
 * An ordered scan computes the distances of the elements it reaches before
 * it returns its first row: about ef_search lists of 2m neighbours on layer
 * 0 and ef_search lists of m on each layer above (log_m of the rows),
 * whatever the LIMIT. Their pages are mostly
 * the upper, well cached part of the graph, so they are not priced as
 * random reads.
 */
static void
hnswcostestimate(PlannerInfo *root, IndexPath *path, double loop_count,
				 Cost *indexStartupCost, Cost *indexTotalCost,
				 Selectivity *indexSelectivity, double *indexCorrelation,
				 double *indexPages)
{
	GenericCosts costs;
	double		entries, visited;
	int			m = HNSW_DEFAULT_M;
	Relation	index;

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

	index = index_open(path->indexinfo->indexoid, NoLock);
	{
		int			efc;

		IndexParameters(index, &m, &efc);
	}
	index_close(index, NoLock);

	entries = Max(path->indexinfo->tuples, 1.0);
	visited = Min(entries, hnsw_ef_search * m * (2.0 + log(entries) / log(Max(m, 2))));
	*indexStartupCost = visited * (cpu_index_tuple_cost + cpu_operator_cost);
	*indexTotalCost = *indexStartupCost + Min(entries, hnsw_ef_search) * cpu_index_tuple_cost;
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

typedef struct HnswScanOpaqueData
{
	bool		searched;
	HnswCandidate *batch;		/* the rows of the current batch, nearest first */
	int			nbatch;
	int			next;
	int			ef;				/* batch size: hnsw.ef_search when the scan began */
	bool		null_query;		/* ORDER BY distance to NULL: every distance is null */
	Vector	   *query;
	HnswGraph	graph;			/* kept for the batches after the first */
	HnswResume *resume;			/* NULL unless the scan is iterative */
	int			mode;			/* hnsw.iterative_scan when the scan began */
	double		last_distance;	/* of the last row returned, for strict_order */
	MemoryContext scanCtx;		/* the search and its results; reset at every rescan */
} HnswScanOpaqueData;

typedef HnswScanOpaqueData *HnswScanOpaque;

/*
 * The first batch: explores the graph with ef_search candidates. A search
 * that starts at an entry point VACUUM has just removed reads the metapage
 * again.
 */
static void
SearchIndex(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;
	Relation	index = scan->indexRelation;
	MemoryContext oldCtx = MemoryContextSwitchTo(so->scanCtx);
	int			ef = hnsw_ef_search;
	Vector	   *query = NULL;

	if (scan->numberOfOrderBys == 0)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("an hnsw index can only be scanned in order of distance")));
	so->null_query = (scan->orderByData[0].sk_flags & SK_ISNULL) != 0;
	if (!so->null_query)
	{
		query = DatumGetVector(scan->orderByData[0].sk_argument);
		CheckDimensions(query->dim);
	}
	so->ef = ef;
	so->mode = hnsw_iterative_scan;
	so->last_distance = -DBL_MAX;
	so->resume = so->mode == HNSW_ITERATIVE_SCAN_OFF ? NULL : HnswResumeCreate();
	so->batch = palloc(sizeof(HnswCandidate) * ef);
	so->nbatch = 0;

	for (int attempt = 0; attempt < 3 && so->nbatch == 0; attempt++)
	{
		HnswInitGraph(&so->graph, index, true, false);
		if (!ItemPointerIsValid(&so->graph.entry))
			break;
		if (so->null_query)
		{
			/* Any order will do: walk from the entry point by its own vector. */
			HnswGraph	vg;
			HnswNode   *ep;

			HnswInitGraph(&vg, index, true, true);
			ep = HnswGetNode(&vg, &vg.entry);
			if (ep == NULL)
				continue;
			query = ep->vec;
		}
		so->nbatch = HnswSearchResumable(&so->graph, query, ef, so->batch, so->resume);
	}
	so->query = query;
	so->next = 0;
	so->searched = true;
	MemoryContextSwitchTo(oldCtx);
}

/*
 * The next batch of an iterative scan, or false when there is none: more
 * of the graph while the scan is within its bounds, else the nodes it
 * passed over, one at a time.
 */
static bool
NextBatch(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;
	MemoryContext oldCtx;
	double		max_memory = (double) work_mem * 1024.0 * hnsw_scan_mem_multiplier;
	bool		within_bounds;

	if (so->resume == NULL)
		return false;
	oldCtx = MemoryContextSwitchTo(so->scanCtx);
	within_bounds = HnswResumeVisits(so->resume) < hnsw_max_scan_tuples &&
		(double) MemoryContextMemAllocated(so->scanCtx, true) <= max_memory;
	if (within_bounds)
		so->nbatch = HnswSearchMore(&so->graph, so->resume, so->ef, so->batch);
	else
		so->nbatch = HnswResumeTakeNearest(so->resume, &so->batch[0]) ? 1 : 0;
	so->next = 0;
	MemoryContextSwitchTo(oldCtx);
	return so->nbatch > 0;
}

static IndexScanDesc
hnswbeginscan(Relation index, int nkeys, int norderbys)
{
	IndexScanDesc scan = RelationGetIndexScan(index, nkeys, norderbys);
	HnswScanOpaque so = (HnswScanOpaque) palloc0(sizeof(HnswScanOpaqueData));

	so->scanCtx = AllocSetContextCreate(CurrentMemoryContext, "hnsw scan", ALLOCSET_DEFAULT_SIZES);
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
	so->batch = NULL;
	so->nbatch = 0;
	so->next = 0;
	so->resume = NULL;
	so->searched = false;
}

static bool
hnswgettuple(IndexScanDesc scan, ScanDirection dir)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;
	HnswCandidate *r;

	if (dir != ForwardScanDirection)
		elog(ERROR, "hnsw index scans go forward only");
	if (!so->searched)
		SearchIndex(scan);
	for (;;)
	{
		if (so->next >= so->nbatch)
		{
			CHECK_FOR_INTERRUPTS();
			if (!NextBatch(scan))
				return false;
		}
		r = &so->batch[so->next++];
		if (so->mode == HNSW_ITERATIVE_SCAN_STRICT)
		{
			if (r->distance < so->last_distance)
				continue;
			so->last_distance = r->distance;
		}
		break;
	}
	scan->xs_heaptid = r->node->heaptid;
	scan->xs_recheck = false;
	scan->xs_recheckorderby = false;
	scan->xs_orderbyvals[0] = Float8GetDatum(r->distance);
	scan->xs_orderbynulls[0] = so->null_query;
	return true;
}

static void
hnswendscan(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;

	MemoryContextDelete(so->scanCtx);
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
	am->amsupport = 2;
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
