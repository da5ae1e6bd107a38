/*
 * Inserting a row into an `hnsw` index (aminsert), and the on-disk insert
 * that CREATE INDEX also takes once its graph has outgrown memory.
 *
 * An insert links the new element into the graph on disk and repairs the lists
 * of its neighbours.
 */
#include "postgres.h"

#include "nodes/execnodes.h"
#include "storage/lmgr.h"
#include "utils/memutils.h"

#include "hnsw.h"

HnswNode *
HnswNewNode(HnswGraph *g, Vector *v, ItemPointer heaptid, int m)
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

/*
 * Links one vector into the graph on disk. Concurrent inserts share the
 * update lock; the one that changes the entry point (the first element, or
 * one above the top layer) holds it alone.
 */
void
HnswInsertOnDisk(Relation index, Vector *v, ItemPointer heaptid)
{
	HnswMetaPageData meta;
	HnswGraph	g;
	HnswNode   *q;
	LOCKMODE	mode = ShareLock;

	LockPage(index, HNSW_UPDATE_LOCK, mode);
	HnswInitGraph(&g, index, true, true);
	q = HnswNewNode(&g, v, heaptid, g.m);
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

bool
hnswinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid,
		   Relation heap, IndexUniqueCheck checkUnique, bool indexUnchanged,
		   IndexInfo *indexInfo)
{
	MemoryContext ctx = AllocSetContextCreate(CurrentMemoryContext, "hnsw insert", ALLOCSET_DEFAULT_SIZES);
	MemoryContext oldCtx = MemoryContextSwitchTo(ctx);
	Vector	   *v = HnswIndexedVector(index, values[0], isnull[0]);

	if (v != NULL)
		HnswInsertOnDisk(index, v, heap_tid);
	MemoryContextSwitchTo(oldCtx);
	MemoryContextDelete(ctx);
	return false;
}
