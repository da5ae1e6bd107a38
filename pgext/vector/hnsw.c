/*
 * The `hnsw` index access method: its handler, options and settings, the
 * planner's cost estimate, and the checks of the values an index takes. The
 * callbacks are split the way PostgreSQL splits an access method:
 * hnswbuild.c (CREATE INDEX), hnswinsert.c (a new row), hnswscan.c (ordered
 * scans) and hnswvacuum.c (dead rows). The graph itself is in hnswgraph.c;
 * hnsw.h describes the pages.
 *
 * Concurrency: inserts hold the update lock in share mode (exclusive when
 * they change the entry point), VACUUM holds it exclusively while it
 * changes the graph; scans take only buffer locks, one at a time. Every page
 * change is a generic WAL record, the pages of a build are logged whole.
 */
#include "postgres.h"

#include <math.h>

#include "access/amapi.h"
#include "access/reloptions.h"
#include "commands/vacuum.h"
#include "nodes/pathnodes.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "utils/guc.h"
#include "utils/rel.h"
#include "utils/selfuncs.h"

#include "hnsw.h"

/* ---- options and settings ---- */

typedef struct HnswOptions
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int			m;
	int			ef_construction;
} HnswOptions;

static relopt_kind hnsw_relopt_kind;
int			hnsw_ef_search = HNSW_DEFAULT_EF_SEARCH;

static const struct config_enum_entry hnsw_iterative_scan_options[] = {
	{"off", HNSW_ITERATIVE_SCAN_OFF, false},
	{"relaxed_order", HNSW_ITERATIVE_SCAN_RELAXED, false},
	{"strict_order", HNSW_ITERATIVE_SCAN_STRICT, false},
	{NULL, 0, false}
};

int			hnsw_iterative_scan = HNSW_ITERATIVE_SCAN_OFF;
int			hnsw_max_scan_tuples = 20000;
double		hnsw_scan_mem_multiplier = 1;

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

void
HnswIndexParameters(Relation index, int *m, int *ef_construction)
{
	HnswOptions *opts = (HnswOptions *) index->rd_options;

	*m = opts ? opts->m : HNSW_DEFAULT_M;
	*ef_construction = opts ? opts->ef_construction : HNSW_DEFAULT_EF_CONSTRUCTION;
}

/* ---- the values an index takes ---- */

void
HnswCheckDimensions(int dim)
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
Vector *
HnswIndexedVector(Relation index, Datum value, bool isnull)
{
	Vector	   *v;
	Oid			normproc;

	if (isnull)
		return NULL;
	v = DatumGetVector(value);
	HnswCheckDimensions(v->dim);
	normproc = index_getprocid(index, 1, HNSW_NORM_PROC);
	if (OidIsValid(normproc) &&
		DatumGetFloat8(OidFunctionCall1Coll(normproc, index->rd_indcollation[0], PointerGetDatum(v))) == 0)
		return NULL;
	return v;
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

		HnswIndexParameters(index, &m, &efc);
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
