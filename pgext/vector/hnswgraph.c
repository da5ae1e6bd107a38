/*
 * The HNSW graph: reading elements and neighbour lists, searching a layer,
 * choosing neighbours, linking a new element and repairing the lists that
 * pointed at removed ones. See hnsw.h for the layout.
 *
 * Locking: a reader holds a share lock on one buffer at a time and copies
 * what it needs; a writer changes a neighbour list under an exclusive lock
 * on its page only after checking that the list is still the one it read,
 * so no backend ever waits for a buffer lock while holding another.
 */
#include "postgres.h"

#include <float.h>
#include <math.h>

#include "access/generic_xlog.h"
#include "common/pg_prng.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/lmgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "hnsw.h"

/* ---- a map from TIDs to pointers (open addressing) ---- */

struct HnswNodeMap
{
	MemoryContext ctx;
	uint64	   *keys;			/* 0 marks a free slot; a key is never 0 */
	void	  **values;
	int64		size;			/* a power of two */
	int64		count;
};

static inline uint64
TidKey(ItemPointer tid)
{
	return ((uint64) ItemPointerGetBlockNumberNoCheck(tid) << 16 | ItemPointerGetOffsetNumberNoCheck(tid)) + 1;
}

static inline int64
KeySlot(uint64 key, int64 size)
{
	key ^= key >> 33;
	key *= UINT64CONST(0xff51afd7ed558ccd);
	key ^= key >> 33;
	return (int64) (key & (uint64) (size - 1));
}

HnswNodeMap *
HnswMapCreate(MemoryContext ctx)
{
	HnswNodeMap *map = MemoryContextAllocZero(ctx, sizeof(HnswNodeMap));

	map->ctx = ctx;
	map->size = 256;
	map->keys = MemoryContextAllocZero(ctx, sizeof(uint64) * map->size);
	map->values = MemoryContextAllocZero(ctx, sizeof(void *) * map->size);
	return map;
}

void *
HnswMapGet(HnswNodeMap *map, ItemPointer tid)
{
	uint64		key = TidKey(tid);

	for (int64 i = KeySlot(key, map->size);; i = (i + 1) & (map->size - 1))
	{
		if (map->keys[i] == key)
			return map->values[i];
		if (map->keys[i] == 0)
			return NULL;
	}
}

static void
MapGrow(HnswNodeMap *map)
{
	uint64	   *keys = map->keys;
	void	  **values = map->values;
	int64		size = map->size;

	map->size = size * 2;
	map->keys = MemoryContextAllocExtended(map->ctx, sizeof(uint64) * map->size, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	map->values = MemoryContextAllocExtended(map->ctx, sizeof(void *) * map->size, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	for (int64 j = 0; j < size; j++)
	{
		int64		i;

		if (keys[j] == 0)
			continue;
		for (i = KeySlot(keys[j], map->size); map->keys[i] != 0; i = (i + 1) & (map->size - 1))
			;
		map->keys[i] = keys[j];
		map->values[i] = values[j];
	}
	pfree(keys);
	pfree(values);
}

void
HnswMapPut(HnswNodeMap *map, ItemPointer tid, void *value)
{
	uint64		key = TidKey(tid);
	int64		i;

	if ((map->count + 1) * 2 > map->size)
		MapGrow(map);
	for (i = KeySlot(key, map->size); map->keys[i] != 0 && map->keys[i] != key; i = (i + 1) & (map->size - 1))
		;
	if (map->keys[i] == 0)
		map->count++;
	map->keys[i] = key;
	map->values[i] = value;
}

int64
HnswMapCount(HnswNodeMap *map)
{
	return map->count;
}

/* ---- pages ---- */

void
HnswInitPage(Page page, uint16 flags)
{
	HnswPageOpaqueData *opaque;

	PageInit(page, BLCKSZ, sizeof(HnswPageOpaqueData));
	opaque = HnswPageGetOpaque(page);
	opaque->flags = flags;
	opaque->page_id = HNSW_PAGE_ID;
}

bool
HnswIsDataPage(Page page)
{
	return !PageIsNew(page) && HnswPageGetOpaque(page)->flags == HNSW_PAGE_DATA;
}

void
HnswReadMeta(Relation index, HnswMetaPageData *meta)
{
	Buffer		buf = ReadBuffer(index, HNSW_METAPAGE_BLKNO);
	Page		page;
	HnswMetaPageData *m;

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	m = (HnswMetaPageData *) PageGetContents(page);
	if (PageIsNew(page) || m->magic != HNSW_MAGIC)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("index \"%s\" is not an hnsw index", RelationGetRelationName(index))));
	if (m->version != HNSW_VERSION)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("index \"%s\" has version %u, expected %u; rebuild it with REINDEX",
						RelationGetRelationName(index), m->version, HNSW_VERSION)));
	*meta = *m;
	UnlockReleaseBuffer(buf);
}

void
HnswWriteMeta(Relation index, const HnswMetaPageData *meta)
{
	Buffer		buf = ReadBuffer(index, HNSW_METAPAGE_BLKNO);
	GenericXLogState *xlog;
	Page		page;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	xlog = GenericXLogStart(index);
	page = GenericXLogRegisterBuffer(xlog, buf, 0);
	*(HnswMetaPageData *) PageGetContents(page) = *meta;
	GenericXLogFinish(xlog);
	UnlockReleaseBuffer(buf);
}

/*
 * The item at `tid` if it is of `kind`: freed line pointers are reused, so a
 * TID read earlier may now name something else or nothing.
 */
static void *
GetItem(Page page, ItemPointer tid, uint8 kind)
{
	OffsetNumber off = ItemPointerGetOffsetNumber(tid);
	ItemId		iid;
	uint8	   *item;

	if (!HnswIsDataPage(page) || off < FirstOffsetNumber || off > PageGetMaxOffsetNumber(page))
		return NULL;
	iid = PageGetItemId(page, off);
	if (!ItemIdHasStorage(iid))
		return NULL;
	item = (uint8 *) PageGetItem(page, iid);
	return *item == kind ? item : NULL;
}

Size
HnswElementSize(const HnswNode *n)
{
	return HNSW_ELEMENT_SIZE(n->vec->dim);
}

void
HnswFormElement(const HnswNode *n, HnswElementTuple out)
{
	out->kind = HNSW_ITEM_ELEMENT;
	out->level = n->level;
	out->unused = 0;
	out->heaptid = n->heaptid;
	out->neighbortid = n->neighbortid;
	memcpy(&out->vec, n->vec, VARSIZE(n->vec));
}

void
HnswFormNeighbors(const HnswNode *n, int m, HnswNeighborTuple out)
{
	out->kind = HNSW_ITEM_NEIGHBORS;
	out->level = n->level;
	out->nslots = HnswSlotCount(m, n->level);
	memcpy(out->slots, n->slots, sizeof(HnswNeighbor) * out->nslots);
}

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

static bool
HasRoom(Page page, Size size)
{
	return PageIsNew(page) || (HnswIsDataPage(page) && PageGetFreeSpace(page) >= size);
}

/*
 * An exclusively locked data page with `size` bytes free (a new page may
 * still be uninitialised): one the free space map knows, else the last
 * page, else a new one.
 *
 * Every candidate is checked once locked, the new page too: between the
 * extension and the lock on the new buffer, another backend looking at the
 * last page may lock it first, take it as new and fill it.
 */
static Buffer
LockPageWithRoom(Relation index, Size size)
{
	for (;;)
	{
		BlockNumber blkno = GetPageWithFreeSpace(index, size);
		BlockNumber nblocks;
		Buffer		buf;

		while (blkno != InvalidBlockNumber)
		{
			buf = ReadBuffer(index, blkno);
			LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
			if (HasRoom(BufferGetPage(buf), size))
				return buf;
			blkno = RecordAndGetPageWithFreeSpace(index, blkno, PageGetFreeSpace(BufferGetPage(buf)), size);
			UnlockReleaseBuffer(buf);
		}
		nblocks = RelationGetNumberOfBlocks(index);
		if (nblocks > HNSW_METAPAGE_BLKNO + 1)
		{
			buf = ReadBuffer(index, nblocks - 1);
			LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
			if (HasRoom(BufferGetPage(buf), size))
				return buf;
			UnlockReleaseBuffer(buf);
		}
		buf = NewBuffer(index);
		if (HasRoom(BufferGetPage(buf), size))
			return buf;
		UnlockReleaseBuffer(buf);
	}
}

static OffsetNumber
AddItem(Relation index, Page page, void *item, Size size)
{
	OffsetNumber off = PageAddItem(page, (Item) item, size, InvalidOffsetNumber, false, false);

	if (off == InvalidOffsetNumber)
		elog(ERROR, "failed to add index item to \"%s\"", RelationGetRelationName(index));
	return off;
}

/*
 * Writes a new element and its neighbour tuple, on one page where they fit
 * together, and sets its ref and neighbortid.
 */
void
HnswPlaceNode(Relation index, HnswNode *n, int m)
{
	Size		esize = HnswElementSize(n);
	Size		nsize = HNSW_NEIGHBOR_SIZE(HnswSlotCount(m, n->level));
	Size		together = MAXALIGN(esize) + MAXALIGN(nsize) + sizeof(ItemIdData);
	HnswElementTuple etup = palloc0(esize);
	HnswNeighborTuple ntup = palloc0(nsize);
	GenericXLogState *xlog;
	Buffer		buf;
	Page		page;
	OffsetNumber eoff, noff;

	HnswFormNeighbors(n, m, ntup);
	if (together <= HNSW_MAX_ITEM)
	{
		buf = LockPageWithRoom(index, together);
		xlog = GenericXLogStart(index);
		page = GenericXLogRegisterBuffer(xlog, buf, PageIsNew(BufferGetPage(buf)) ? GENERIC_XLOG_FULL_IMAGE : 0);
		if (PageIsNew(page))
			HnswInitPage(page, HNSW_PAGE_DATA);
		ItemPointerSetInvalid(&n->neighbortid);
		HnswFormElement(n, etup);
		eoff = AddItem(index, page, etup, esize);
		noff = AddItem(index, page, ntup, nsize);
		ItemPointerSet(&n->neighbortid, BufferGetBlockNumber(buf), noff);
		((HnswElementTuple) PageGetItem(page, PageGetItemId(page, eoff)))->neighbortid = n->neighbortid;
		GenericXLogFinish(xlog);
		ItemPointerSet(&n->ref, BufferGetBlockNumber(buf), eoff);
		UnlockReleaseBuffer(buf);
		return;
	}

	/* Too large for one page: the neighbour tuple first, then the element naming it. */
	buf = LockPageWithRoom(index, MAXALIGN(nsize));
	xlog = GenericXLogStart(index);
	page = GenericXLogRegisterBuffer(xlog, buf, PageIsNew(BufferGetPage(buf)) ? GENERIC_XLOG_FULL_IMAGE : 0);
	if (PageIsNew(page))
		HnswInitPage(page, HNSW_PAGE_DATA);
	noff = AddItem(index, page, ntup, nsize);
	GenericXLogFinish(xlog);
	ItemPointerSet(&n->neighbortid, BufferGetBlockNumber(buf), noff);
	UnlockReleaseBuffer(buf);

	buf = LockPageWithRoom(index, MAXALIGN(esize));
	xlog = GenericXLogStart(index);
	page = GenericXLogRegisterBuffer(xlog, buf, PageIsNew(BufferGetPage(buf)) ? GENERIC_XLOG_FULL_IMAGE : 0);
	if (PageIsNew(page))
		HnswInitPage(page, HNSW_PAGE_DATA);
	HnswFormElement(n, etup);
	eoff = AddItem(index, page, etup, esize);
	GenericXLogFinish(xlog);
	ItemPointerSet(&n->ref, BufferGetBlockNumber(buf), eoff);
	UnlockReleaseBuffer(buf);
}

/* ---- the graph ---- */

void
HnswInitGraph(HnswGraph *g, Relation index, bool on_disk, bool keep_vectors)
{
	HnswMetaPageData meta;

	memset(g, 0, sizeof(*g));
	g->index = index;
	g->distance = index_getprocinfo(index, 1, HNSW_DISTANCE_PROC);
	g->collation = index->rd_indcollation[0];
	if (g->distance->fn_addr == cosine_distance)
		g->kernel = HNSW_KERNEL_COSINE;
	else if (g->distance->fn_addr == l2_distance)
		g->kernel = HNSW_KERNEL_L2;
	else if (g->distance->fn_addr == vector_negative_inner_product)
		g->kernel = HNSW_KERNEL_NEGATIVE_IP;
	else
		g->kernel = HNSW_KERNEL_FMGR;
	g->on_disk = on_disk;
	g->keep_vectors = keep_vectors || !on_disk;
	g->ctx = CurrentMemoryContext;
	ItemPointerSetInvalid(&g->entry);
	g->entry_level = -1;
	if (on_disk)
	{
		HnswReadMeta(index, &meta);
		g->m = meta.m;
		g->ef_construction = meta.ef_construction;
		g->entry = meta.entry;
		g->entry_level = meta.entry_level;
		g->cache = HnswMapCreate(g->ctx);
	}
	g->max_level = HnswMaxLevel(g->m > 0 ? g->m : HNSW_DEFAULT_M);
}

int
HnswMaxLevel(int m)
{
	int			slots = (HNSW_MAX_ITEM - offsetof(HnswNeighborTupleData, slots)) / sizeof(HnswNeighbor);

	return Min((slots - 2 * m) / m, HNSW_MAX_LEVEL);
}

/* Levels fall off geometrically, by a factor of m per layer. */
int
HnswRandomLevel(const HnswGraph *g)
{
	double		u = 1.0 - pg_prng_double(&pg_global_prng_state);
	int			level = (int) floor(-log(u) / log((double) g->m));

	return Min(level, g->max_level);
}

/*
 * The distance between two vectors; a_norm2 and b_norm2 are their squared
 * norms where known, 0 where not (only a cosine distance uses them).
 */
static inline double
Distance(HnswGraph *g, Vector *a, double a_norm2, Vector *b, double b_norm2)
{
	switch (g->kernel)
	{
		case HNSW_KERNEL_COSINE:
			return VectorCosineFromParts(VectorInnerProduct(a, b),
										 a_norm2 > 0 ? a_norm2 : VectorSquaredNorm(a),
										 b_norm2 > 0 ? b_norm2 : VectorSquaredNorm(b));
		case HNSW_KERNEL_L2:
			return sqrt(VectorL2Squared(a, b));
		case HNSW_KERNEL_NEGATIVE_IP:
			return -VectorInnerProduct(a, b);
		case HNSW_KERNEL_FMGR:
			break;
	}
	return DatumGetFloat8(FunctionCall2Coll(g->distance, g->collation, PointerGetDatum(a), PointerGetDatum(b)));
}

/* The squared norm of a node's vector, computed once (cosine only). */
static inline double
NodeNorm(HnswGraph *g, HnswNode *n)
{
	if (g->kernel == HNSW_KERNEL_COSINE && n->norm2 == 0 && n->vec != NULL)
		n->norm2 = VectorSquaredNorm(n->vec);
	return n->norm2;
}

/* Makes `query` the one whose distances ReadNode computes. */
static void
SetQuery(HnswGraph *g, Vector *query, double norm2)
{
	g->query = query;
	g->query_norm2 = g->kernel == HNSW_KERNEL_COSINE && norm2 == 0 ? VectorSquaredNorm(query) : norm2;
}

static inline double
QueryDistance(HnswGraph *g, Vector *v, double v_norm2, Vector *query)
{
	Assert(query == g->query);
	return Distance(g, v, v_norm2, query, g->query_norm2);
}

/*
 * The node at `ref` with its distance to `query` (when given), or NULL when
 * the TID names no element any more.
 */
static HnswNode *
ReadNode(HnswGraph *g, ItemPointer ref, Vector *query, double *distance)
{
	HnswNode   *n;
	Buffer		buf;
	Page		page;
	HnswElementTuple etup;

	if (!g->on_disk)
	{
		n = g->nodes[ItemPointerGetBlockNumber(ref)];
		if (query)
			*distance = QueryDistance(g, n->vec, NodeNorm(g, n), query);
		return n;
	}

	n = HnswMapGet(g->cache, ref);
	if (n != NULL && (n->vec != NULL || query == NULL))
	{
		if (query)
			*distance = QueryDistance(g, n->vec, NodeNorm(g, n), query);
		return n;
	}

	buf = ReadBuffer(g->index, ItemPointerGetBlockNumber(ref));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	etup = GetItem(page, ref, HNSW_ITEM_ELEMENT);
	if (etup == NULL)
	{
		UnlockReleaseBuffer(buf);
		return NULL;
	}
	if (n == NULL)
	{
		n = MemoryContextAllocZero(g->ctx, sizeof(HnswNode));
		n->ref = *ref;
		n->heaptid = etup->heaptid;
		n->neighbortid = etup->neighbortid;
		n->level = etup->level;
		HnswMapPut(g->cache, ref, n);
	}
	if (g->keep_vectors)
	{
		n->vec = MemoryContextAlloc(g->ctx, VARSIZE(&etup->vec));
		memcpy(n->vec, &etup->vec, VARSIZE(&etup->vec));
	}
	if (query)
		*distance = QueryDistance(g, &etup->vec, g->keep_vectors ? NodeNorm(g, n) : 0, query);
	UnlockReleaseBuffer(buf);
	return n;
}

HnswNode *
HnswGetNode(HnswGraph *g, ItemPointer ref)
{
	return ReadNode(g, ref, NULL, NULL);
}

/* The node at `ref` if this search has not reached it yet. */
static HnswNode *
Visit(HnswGraph *g, ItemPointer ref, Vector *query, double *distance)
{
	HnswNode   *n = g->on_disk ? HnswMapGet(g->cache, ref) : g->nodes[ItemPointerGetBlockNumber(ref)];

	if (n != NULL && n->visited == g->epoch)
		return NULL;
	n = ReadNode(g, ref, query, distance);
	if (n != NULL)
		n->visited = g->epoch;
	return n;
}

/* Copies one layer of a node's lists from its page. */
static bool
ReadLayer(HnswGraph *g, HnswNode *n, int layer, HnswNeighbor *out)
{
	int			start = HnswLayerStart(g->m, layer);
	int			cap = HnswLayerCapacity(g->m, layer);
	Buffer		buf;
	HnswNeighborTuple ntup;

	if (!ItemPointerIsValid(&n->neighbortid))
		return false;
	buf = ReadBuffer(g->index, ItemPointerGetBlockNumber(&n->neighbortid));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	ntup = GetItem(BufferGetPage(buf), &n->neighbortid, HNSW_ITEM_NEIGHBORS);
	if (ntup == NULL || ntup->nslots != HnswSlotCount(g->m, n->level))
	{
		UnlockReleaseBuffer(buf);
		return false;
	}
	memcpy(out, ntup->slots + start, sizeof(HnswNeighbor) * cap);
	UnlockReleaseBuffer(buf);
	return true;
}

/* Loads all lists of a node from its page once; a missing tuple reads as empty lists. */
static void
LoadNeighbors(HnswGraph *g, HnswNode *n)
{
	int			nslots = HnswSlotCount(g->m, n->level);
	Buffer		buf;
	HnswNeighborTuple ntup;

	if (n->slots != NULL)
		return;
	n->slots = MemoryContextAlloc(g->ctx, sizeof(HnswNeighbor) * nslots);
	for (int i = 0; i < nslots; i++)
		ItemPointerSetInvalid(&n->slots[i].tid);
	if (!ItemPointerIsValid(&n->neighbortid))
		return;
	buf = ReadBuffer(g->index, ItemPointerGetBlockNumber(&n->neighbortid));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	ntup = GetItem(BufferGetPage(buf), &n->neighbortid, HNSW_ITEM_NEIGHBORS);
	if (ntup != NULL && ntup->nslots == nslots)
		memcpy(n->slots, ntup->slots, sizeof(HnswNeighbor) * nslots);
	UnlockReleaseBuffer(buf);
}

static int
LayerCount(const HnswNeighbor *list, int cap)
{
	int			k = 0;

	while (k < cap && ItemPointerIsValid(&list[k].tid))
		k++;
	return k;
}

/* ---- candidate heaps ---- */

typedef struct CandidateHeap
{
	HnswCandidate *items;
	int			count;
	int			capacity;
	bool		nearest_on_top; /* false: farthest on top */
} CandidateHeap;

static void
HeapInit(CandidateHeap *h, int capacity, bool nearest_on_top)
{
	h->capacity = Max(capacity, 16);
	h->items = palloc(sizeof(HnswCandidate) * h->capacity);
	h->count = 0;
	h->nearest_on_top = nearest_on_top;
}

static inline bool
Above(const CandidateHeap *h, const HnswCandidate *a, const HnswCandidate *b)
{
	return h->nearest_on_top ? a->distance < b->distance : a->distance > b->distance;
}

static void
HeapPush(CandidateHeap *h, HnswCandidate c)
{
	int			i;

	if (h->count == h->capacity)
	{
		h->capacity *= 2;
		h->items = repalloc(h->items, sizeof(HnswCandidate) * h->capacity);
	}
	i = h->count++;
	while (i > 0)
	{
		int			parent = (i - 1) / 2;

		if (!Above(h, &c, &h->items[parent]))
			break;
		h->items[i] = h->items[parent];
		i = parent;
	}
	h->items[i] = c;
}

static HnswCandidate
HeapPop(CandidateHeap *h)
{
	HnswCandidate top = h->items[0];
	HnswCandidate last = h->items[--h->count];
	int			i = 0;

	for (;;)
	{
		int			child = 2 * i + 1;

		if (child >= h->count)
			break;
		if (child + 1 < h->count && Above(h, &h->items[child + 1], &h->items[child]))
			child++;
		if (!Above(h, &h->items[child], &last))
			break;
		h->items[i] = h->items[child];
		i = child;
	}
	if (h->count > 0)
		h->items[i] = last;
	return top;
}

/* ---- searching ---- */

/*
 * What a search on layer 0 leaves for an iterative scan: every node it
 * reached but did not return (pushed out of the result list, or never
 * near enough to enter it), nearest on top, and the number of nodes it
 * reached. The nodes stay marked as reached under the search's epoch, so
 * a resumed search never returns one twice.
 */
struct HnswResume
{
	CandidateHeap discarded;
	Vector	   *query;
	int64		visits;
	bool		continuing;		/* past the first search: keep its epoch */
};

/*
 * Asks for the nodes of an in-memory list and the start of their vectors
 * before the search reads them: the build's nodes lie all over its memory,
 * and a list's cache misses then overlap instead of coming one by one.
 */
static void
PrefetchNeighbors(HnswGraph *g, const HnswNeighbor *list, int cap)
{
	int			count = LayerCount(list, cap);

	for (int i = 0; i < count; i++)
		__builtin_prefetch(g->nodes[ItemPointerGetBlockNumber(&list[i].tid)]);
	for (int i = 0; i < count; i++)
	{
		HnswNode   *n = g->nodes[ItemPointerGetBlockNumber(&list[i].tid)];

		if (n->visited != g->epoch)
			for (int line = 0; line < 4; line++)
				__builtin_prefetch((const char *) n->vec + 64 * line);
	}
}

/*
 * The ef nearest nodes to `query` on one layer reachable from the entries,
 * nearest first, into `out` (room for ef, or nentries if more). With
 * `resume`, the search keeps the nodes it passes over there and continues
 * the epoch of the searches before it instead of starting a new one.
 */
static int
SearchLayerFrom(HnswGraph *g, Vector *query, HnswCandidate *entries, int nentries, int ef, int layer,
				HnswCandidate *out, HnswResume *resume)
{
	CandidateHeap candidates, results;
	int			cap = HnswLayerCapacity(g->m, layer);
	int			start = HnswLayerStart(g->m, layer);
	int			n;

	if (resume == NULL || !resume->continuing)
		g->epoch++;
	HeapInit(&candidates, ef * 2, true);
	HeapInit(&results, ef + 1, false);
	for (int i = 0; i < nentries; i++)
	{
		entries[i].node->visited = g->epoch;
		HeapPush(&candidates, entries[i]);
		HeapPush(&results, entries[i]);
		if (results.count > ef)
			HeapPop(&results);
	}

	while (candidates.count > 0)
	{
		HnswCandidate c = HeapPop(&candidates);
		HnswNeighbor *list;

		if (results.count >= ef && c.distance > results.items[0].distance)
			break;
		if (c.node->level < layer)
			continue;
		CHECK_FOR_INTERRUPTS();
		if (g->on_disk)
			LoadNeighbors(g, c.node);
		list = c.node->slots + start;
		if (!g->on_disk)
			PrefetchNeighbors(g, list, cap);
		for (int i = 0; i < cap && ItemPointerIsValid(&list[i].tid); i++)
		{
			double		d;
			HnswNode   *e = Visit(g, &list[i].tid, query, &d);

			if (e == NULL)
				continue;
			if (resume != NULL)
				resume->visits++;
			if (results.count < ef || d < results.items[0].distance)
			{
				HnswCandidate ec = {e, d};

				HeapPush(&candidates, ec);
				HeapPush(&results, ec);
				if (results.count > ef)
				{
					HnswCandidate dropped = HeapPop(&results);

					if (resume != NULL)
						HeapPush(&resume->discarded, dropped);
				}
			}
			else if (resume != NULL)
			{
				HnswCandidate ec = {e, d};

				HeapPush(&resume->discarded, ec);
			}
		}
	}

	n = results.count;
	for (int i = n - 1; i >= 0; i--)
		out[i] = HeapPop(&results);
	pfree(candidates.items);
	pfree(results.items);
	return n;
}

static int
SearchLayer(HnswGraph *g, Vector *query, HnswCandidate *entries, int nentries, int ef, int layer,
			HnswCandidate *out)
{
	return SearchLayerFrom(g, query, entries, nentries, ef, layer, out, NULL);
}

/* The entry point and its distance to `query`; false when the graph is empty. */
static bool
EnterGraph(HnswGraph *g, Vector *query, HnswCandidate *entry)
{
	double		d;
	HnswNode   *ep;

	if (!ItemPointerIsValid(&g->entry))
		return false;
	g->epoch++;
	ep = Visit(g, &g->entry, query, &d);
	if (ep == NULL)
		return false;
	entry->node = ep;
	entry->distance = d;
	return true;
}

/*
 * Descent from the entry point through the layers above `layer`, keeping
 * the ef nearest candidates of each layer as the entries of the next; they
 * go to `entries` (room for ef), their count is returned. A single greedy
 * candidate per layer (ef 1) often ends in the wrong cluster of text-like
 * data, where groups of near-identical sentences sit close together and
 * apart from the rest; the upper layers are small, so the wider list costs
 * little next to the search on layer 0.
 */
static int
Descend(HnswGraph *g, Vector *query, HnswCandidate entry, int layer, int ef, HnswCandidate *entries)
{
	HnswCandidate *found = palloc(sizeof(HnswCandidate) * ef);
	int			n = 1;

	entries[0] = entry;
	for (int lc = g->entry_level; lc > layer; lc--)
	{
		int			nfound = SearchLayer(g, query, entries, n, ef, lc, found);

		if (nfound > 0)
		{
			memcpy(entries, found, sizeof(HnswCandidate) * nfound);
			n = nfound;
		}
	}
	pfree(found);
	return n;
}

int
HnswSearch(HnswGraph *g, Vector *query, int ef, HnswCandidate *out)
{
	return HnswSearchResumable(g, query, ef, out, NULL);
}

HnswResume *
HnswResumeCreate(void)
{
	HnswResume *r = palloc0(sizeof(HnswResume));

	HeapInit(&r->discarded, 64, true);
	return r;
}

int
HnswSearchResumable(HnswGraph *g, Vector *query, int ef, HnswCandidate *out, HnswResume *resume)
{
	HnswCandidate entry;
	HnswCandidate *entries;
	int			n;

	SetQuery(g, query, 0);
	if (!EnterGraph(g, query, &entry))
		return 0;
	entries = palloc(sizeof(HnswCandidate) * ef);
	n = Descend(g, query, entry, 0, ef, entries);
	if (resume != NULL)
	{
		resume->query = query;
		resume->visits = 0;
		resume->continuing = false;
		resume->discarded.count = 0;
	}
	n = SearchLayerFrom(g, query, entries, n, ef, 0, out, resume);
	pfree(entries);
	return n;
}

/*
 * The next ef nodes after those returned so far: layer 0 explored again
 * from the nearest ef nodes the searches before passed over. Nearest first
 * within the batch; a batch may hold nodes nearer than the last of the one
 * before.
 */
int
HnswSearchMore(HnswGraph *g, HnswResume *resume, int ef, HnswCandidate *out)
{
	HnswCandidate *entries;
	int			n = 0;

	if (resume->discarded.count == 0)
		return 0;
	entries = palloc(sizeof(HnswCandidate) * ef);
	while (n < ef && resume->discarded.count > 0)
		entries[n++] = HeapPop(&resume->discarded);
	resume->continuing = true;
	n = SearchLayerFrom(g, resume->query, entries, n, ef, 0, out, resume);
	pfree(entries);
	return n;
}

/* The nearest node passed over so far, without exploring further. */
bool
HnswResumeTakeNearest(HnswResume *resume, HnswCandidate *out)
{
	if (resume->discarded.count == 0)
		return false;
	*out = HeapPop(&resume->discarded);
	return true;
}

int64
HnswResumeVisits(const HnswResume *resume)
{
	return resume->visits;
}

/* ---- linking ---- */

static Vector *
NodeVector(HnswGraph *g, HnswNode *n)
{
	if (n->vec == NULL)
		ReadNode(g, &n->ref, NULL, NULL);
	return n->vec;
}

/* The distance between two nodes whose vectors are loaded. */
static inline double
NodeDistance(HnswGraph *g, HnswNode *a, HnswNode *b)
{
	return Distance(g, a->vec, NodeNorm(g, a), b->vec, NodeNorm(g, b));
}

/*
 * What SelectNeighbors knows of one candidate's distances to the kept
 * neighbours: it has compared it with the first `compared`, the nearest of
 * them at `nearest`. A later pass computes only the distances to the ones
 * kept since.
 */
typedef struct KeptDistances
{
	int			compared;
	double		nearest;
} KeptDistances;

/*
 * Whether a candidate at `distance` from the list's owner lies in the shadow
 * of a neighbour already kept: nearer to it, by the factor `alpha`, than to
 * the owner.
 */
static bool
Shadowed(HnswGraph *g, HnswNode *c, double distance, HnswNode **kept, int nkept, double alpha, KeptDistances *known)
{
	if (alpha * known->nearest <= distance)
		return true;
	while (known->compared < nkept)
	{
		double		d = NodeDistance(g, c, kept[known->compared++]);

		known->nearest = Min(known->nearest, d);
		if (alpha * d <= distance)
			return true;
	}
	return false;
}

/*
 * Chooses up to `cap` neighbours among candidates sorted nearest first, in
 * three passes, so that a list spreads over directions instead of one dense
 * cluster and still has every slot used:
 *
 * 1. a candidate is kept unless a kept one shadows it (alpha 1);
 * 2. of those passed over, one is kept unless a kept one is nearer to it
 *    than 1/HNSW_RELAXED_ALPHA of its distance to the owner: such links
 *    reach the neighbouring groups that the first rule cuts off, which
 *    groups of near-identical vectors need;
 * 3. the nearest of the rest fill what is left: in dense regions the rules
 *    above keep few, and an element with few links is easily cut off.
 *
 * The list comes out nearest first.
 */
#define HNSW_RELAXED_ALPHA	1.1

static int
SelectNeighbors(HnswGraph *g, HnswCandidate *cands, int ncands, int cap, HnswNeighbor *out)
{
	HnswNode  **kept = palloc(sizeof(HnswNode *) * cap);
	bool	   *taken = palloc0(sizeof(bool) * Max(ncands, 1));
	KeptDistances *known = palloc(sizeof(KeptDistances) * Max(ncands, 1));
	const double alphas[] = {1.0, HNSW_RELAXED_ALPHA};
	int			nkept = 0;

	for (int i = 0; i < ncands; i++)
	{
		known[i].compared = 0;
		known[i].nearest = DBL_MAX;
	}

	for (int pass = 0; pass < (int) lengthof(alphas); pass++)
		for (int i = 0; i < ncands && nkept < cap; i++)
		{
			if (taken[i])
				continue;
			if (NodeVector(g, cands[i].node) != NULL &&
				!Shadowed(g, cands[i].node, cands[i].distance, kept, nkept, alphas[pass], &known[i]))
			{
				kept[nkept++] = cands[i].node;
				taken[i] = true;
			}
		}
	for (int i = 0; i < ncands && nkept < cap; i++)
		if (!taken[i] && NodeVector(g, cands[i].node) != NULL)
		{
			taken[i] = true;
			nkept++;
		}

	nkept = 0;
	for (int i = 0; i < ncands && nkept < cap; i++)
		if (taken[i])
		{
			out[nkept].tid = cands[i].node->ref;
			out[nkept++].distance = cands[i].distance;
		}
	for (int i = nkept; i < cap; i++)
	{
		ItemPointerSetInvalid(&out[i].tid);
		out[i].distance = 0;
	}
	pfree(known);
	pfree(taken);
	pfree(kept);
	return nkept;
}

/*
 * The list of `n` with `q` (at distance dq) added, into `out`; false when q
 * does not belong in it. A full list takes q only where q is among its
 * nearest and not shadowed by a nearer neighbour, and drops the neighbours
 * that q shadows, then the farthest.
 */
static bool
AddToList(HnswGraph *g, const HnswNeighbor *list, int cap, HnswNode *q, double dq, HnswNeighbor *out)
{
	int			count = LayerCount(list, cap);
	int			pos = 0;
	int			k = 0;

	for (int i = 0; i < count; i++)
		if (ItemPointerEquals((ItemPointer) &list[i].tid, &q->ref))
			return false;
	while (pos < count && list[pos].distance <= dq)
		pos++;
	if (count == cap)
	{
		if (pos == count)
			return false;
		for (int i = 0; i < pos; i++)
		{
			HnswNode   *r = HnswGetNode(g, (ItemPointer) &list[i].tid);

			if (r != NULL && NodeVector(g, r) != NULL && NodeDistance(g, q, r) < dq)
				return false;
		}
	}
	for (int i = 0; i < pos; i++)
		out[k++] = list[i];
	out[k].tid = q->ref;
	out[k++].distance = dq;
	for (int i = pos; i < count && k < cap; i++)
	{
		if (count == cap)
		{
			HnswNode   *e = HnswGetNode(g, (ItemPointer) &list[i].tid);

			if (e == NULL || NodeVector(g, e) == NULL || NodeDistance(g, e, q) < list[i].distance)
				continue;
		}
		out[k++] = list[i];
	}
	for (; k < cap; k++)
	{
		ItemPointerSetInvalid(&out[k].tid);
		out[k].distance = 0;
	}
	return true;
}

/* Writes one layer of a node's lists if the page still holds `expected` there. */
static bool
WriteLayer(HnswGraph *g, HnswNode *n, int layer, const HnswNeighbor *expected, const HnswNeighbor *list)
{
	int			start = HnswLayerStart(g->m, layer);
	Size		bytes = sizeof(HnswNeighbor) * HnswLayerCapacity(g->m, layer);
	Buffer		buf = ReadBuffer(g->index, ItemPointerGetBlockNumber(&n->neighbortid));
	GenericXLogState *xlog;
	HnswNeighborTuple ntup;
	bool		written = false;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	xlog = GenericXLogStart(g->index);
	ntup = GetItem(GenericXLogRegisterBuffer(xlog, buf, 0), &n->neighbortid, HNSW_ITEM_NEIGHBORS);
	if (ntup != NULL && ntup->nslots == HnswSlotCount(g->m, n->level) &&
		(expected == NULL || memcmp(ntup->slots + start, expected, bytes) == 0))
	{
		memcpy(ntup->slots + start, list, bytes);
		GenericXLogFinish(xlog);
		written = true;
	}
	else
		GenericXLogAbort(xlog);
	UnlockReleaseBuffer(buf);
	return written;
}

/* Adds the link n -> q on `layer` where it belongs; see AddToList. */
static void
Connect(HnswGraph *g, HnswNode *n, int layer, HnswNode *q, double dq)
{
	int			cap = HnswLayerCapacity(g->m, layer);
	HnswNeighbor *cur, *next;

	if (!g->on_disk)
	{
		cur = n->slots + HnswLayerStart(g->m, layer);
		next = palloc(sizeof(HnswNeighbor) * cap);
		if (AddToList(g, cur, cap, q, dq, next))
			memcpy(cur, next, sizeof(HnswNeighbor) * cap);
		pfree(next);
		return;
	}

	/* Concurrent inserts may change the list between reading and writing it. */
	cur = palloc(sizeof(HnswNeighbor) * cap);
	next = palloc(sizeof(HnswNeighbor) * cap);
	for (int attempt = 0; attempt < 10; attempt++)
	{
		if (!ReadLayer(g, n, layer, cur) || !AddToList(g, cur, cap, q, dq, next) ||
			WriteLayer(g, n, layer, cur, next))
			break;
	}
	pfree(cur);
	pfree(next);
}

/*
 * How many of a new node's slots on `layer` it fills with links of its own:
 * m on every layer, but 2m on layer 0 of an index on disk.
 *
 * In a build the other m slots of layer 0 stay free for links from later
 * elements, and those links back are what make an element easy to reach.
 * An element inserted into an existing index meets lists that the build or
 * VACUUM's repair has filled: a link back to it gets into a full list only
 * where it is nearer than the farthest neighbour and not shadowed, so with m
 * links of its own it is linked back from few elements, and the rows added
 * after a VACUUM were the ones queries missed. Offering itself to 2m
 * neighbours gives it about as many paths as an element of the build. The
 * build keeps m: with 2m, builds over clustered text measured no better or
 * worse (docs/performance.md).
 */
static int
OwnLinks(const HnswGraph *g, int layer)
{
	return layer == 0 && g->on_disk ? HnswLayerCapacity(g->m, 0) : g->m;
}

/*
 * Links a new node into the graph: finds its neighbours on each of its
 * layers, writes it (on disk), then adds the links back to it. The caller
 * makes it the entry point when its level is above the graph's.
 */
void
HnswInsertNode(HnswGraph *g, HnswNode *q)
{
	int			ef = g->ef_construction;
	HnswCandidate *cands = palloc(sizeof(HnswCandidate) * ef);
	HnswCandidate *found = palloc(sizeof(HnswCandidate) * ef);
	HnswCandidate entry;
	int			ncands = 0;

	SetQuery(g, q->vec, NodeNorm(g, q));
	if (EnterGraph(g, q->vec, &entry))
		ncands = Descend(g, q->vec, entry, q->level, ef, cands);
	for (int lc = Min(q->level, g->entry_level); lc >= 0 && ncands > 0; lc--)
	{
		int			nfound = SearchLayer(g, q->vec, cands, ncands, ef, lc, found);
		int			own = OwnLinks(g, lc);

		SelectNeighbors(g, found, nfound, own, q->slots + HnswLayerStart(g->m, lc));
		for (int i = own; i < HnswLayerCapacity(g->m, lc); i++)
			ItemPointerSetInvalid(&q->slots[HnswLayerStart(g->m, lc) + i].tid);
		memcpy(cands, found, sizeof(HnswCandidate) * nfound);
		ncands = nfound;
	}

	if (g->on_disk)
	{
		HnswPlaceNode(g->index, q, g->m);
		HnswMapPut(g->cache, &q->ref, q);
	}

	for (int lc = Min(q->level, g->entry_level); lc >= 0; lc--)
	{
		HnswNeighbor *list = q->slots + HnswLayerStart(g->m, lc);
		int			cap = HnswLayerCapacity(g->m, lc);

		for (int i = 0; i < cap && ItemPointerIsValid(&list[i].tid); i++)
		{
			HnswNode   *n = HnswGetNode(g, &list[i].tid);

			if (n != NULL)
				Connect(g, n, lc, q, list[i].distance);
		}
	}
	pfree(cands);
	pfree(found);
}

static int
CompareCandidates(const void *a, const void *b)
{
	double		x = ((const HnswCandidate *) a)->distance;
	double		y = ((const HnswCandidate *) b)->distance;

	return x < y ? -1 : x > y ? 1 : 0;
}

/*
 * Rebuilds each list of `n` that names a removed node from its remaining
 * neighbours and the neighbours of the removed ones, so that paths through
 * a removed node survive it. VACUUM calls it with inserts locked out.
 */
void
HnswRepairNode(HnswGraph *g, HnswNode *n, HnswNodeMap *removed)
{
	Vector	   *nv = NodeVector(g, n);

	if (nv == NULL)
		return;
	for (int layer = 0; layer <= n->level; layer++)
	{
		int			cap = HnswLayerCapacity(g->m, layer);
		HnswNeighbor *list = palloc(sizeof(HnswNeighbor) * cap);
		HnswCandidate *cands;
		HnswNodeMap *seen;
		int			ncands = 0, maxcands, count;
		bool		broken = false;

		if (!ReadLayer(g, n, layer, list))
		{
			pfree(list);
			continue;
		}
		count = LayerCount(list, cap);
		for (int i = 0; i < count; i++)
			broken |= HnswMapGet(removed, &list[i].tid) != NULL;
		if (!broken)
		{
			pfree(list);
			continue;
		}

		maxcands = cap * (cap + 1);
		cands = palloc(sizeof(HnswCandidate) * maxcands);
		seen = HnswMapCreate(CurrentMemoryContext);
		HnswMapPut(seen, &n->ref, n);
		for (int i = 0; i < count; i++)
		{
			HnswNode   *e = HnswGetNode(g, &list[i].tid);

			if (e == NULL || HnswMapGet(seen, &e->ref))
				continue;
			HnswMapPut(seen, &e->ref, e);
			if (HnswMapGet(removed, &e->ref) == NULL)
			{
				cands[ncands].node = e;
				cands[ncands++].distance = list[i].distance;
				continue;
			}
			/* A removed neighbour: its own neighbours on this layer stand in for it. */
			if (e->level < layer)
				continue;
			{
				HnswNeighbor *theirs = palloc(sizeof(HnswNeighbor) * cap);

				if (ReadLayer(g, e, layer, theirs))
					for (int j = 0; j < cap && ItemPointerIsValid(&theirs[j].tid) && ncands < maxcands; j++)
					{
						HnswNode   *f;

						if (HnswMapGet(seen, &theirs[j].tid) || HnswMapGet(removed, &theirs[j].tid))
							continue;
						f = HnswGetNode(g, &theirs[j].tid);
						if (f == NULL || NodeVector(g, f) == NULL)
							continue;
						HnswMapPut(seen, &f->ref, f);
						cands[ncands].node = f;
						cands[ncands++].distance = NodeDistance(g, n, f);
					}
				pfree(theirs);
			}
		}
		qsort(cands, ncands, sizeof(HnswCandidate), CompareCandidates);
		{
			HnswNeighbor *next = palloc(sizeof(HnswNeighbor) * cap);

			SelectNeighbors(g, cands, ncands, cap, next);
			WriteLayer(g, n, layer, NULL, next);
			pfree(next);
		}
		pfree(cands);
		pfree(list);
	}
}
