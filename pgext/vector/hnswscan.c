/*
 * Ordered scans of an `hnsw` index (ambeginscan, amrescan, amgettuple,
 * amendscan).
 *
 * An ordered scan explores the graph with a candidate list of hnsw.ef_search
 * elements and returns those, nearest first: at most hnsw.ef_search rows per
 * scan, unless hnsw.iterative_scan lets it go on.
 */
#include "postgres.h"

#include <float.h>

#include "access/relscan.h"
#include "miscadmin.h"
#include "utils/memutils.h"

#include "hnsw.h"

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
		HnswCheckDimensions(query->dim);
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

IndexScanDesc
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

void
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

bool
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

void
hnswendscan(IndexScanDesc scan)
{
	HnswScanOpaque so = (HnswScanOpaque) scan->opaque;

	MemoryContextDelete(so->scanCtx);
	pfree(so);
	scan->opaque = NULL;
}
