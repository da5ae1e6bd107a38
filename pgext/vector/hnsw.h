/*
 * The `hnsw` index: a hierarchical navigable small-world graph.
 *
 * Every indexed row is an element of the graph with a random level; on each
 * layer from 0 up to its level it keeps a list of neighbours (2m on layer 0,
 * m above). A search enters at the element of the highest level, walks
 * down the layers with a candidate list of ef elements, each layer's list
 * the entries of the next, and explores layer 0 with it; it returns those
 * ef, nearest first.
 *
 * On disk, block 0 is the metapage (entry point, parameters) and every other
 * block holds two kinds of items: element tuples (heap TID, level, vector)
 * and neighbour tuples (the lists of all layers of one element, each slot a
 * TID and the distance to the element). An element names its neighbour tuple,
 * usually the next item on the same page. Items are addressed by TID, so
 * they never move: VACUUM frees the line pointers of removed elements and
 * later inserts reuse them, which is why every read checks the item's kind.
 *
 * The same search and linking code runs over two stores: the in-memory graph
 * of CREATE INDEX (written out in one pass when the build ends or outgrows
 * maintenance_work_mem) and the pages of an existing index.
 */
#ifndef LOREWELL_HNSW_H
#define LOREWELL_HNSW_H

#include "postgres.h"

#include "access/genam.h"
#include "fmgr.h"
#include "storage/block.h"
#include "storage/bufpage.h"
#include "storage/itemptr.h"
#include "utils/relcache.h"

#include "vector.h"

#define HNSW_MAGIC			0x4C574E48	/* "HNWL" */
#define HNSW_VERSION		2
#define HNSW_METAPAGE_BLKNO	0
#define HNSW_DISTANCE_PROC	1
#define HNSW_NORM_PROC		2

#define HNSW_PAGE_META		1
#define HNSW_PAGE_DATA		2
#define HNSW_PAGE_ID		0xFF91

/* Heavyweight lock tags (pseudo block numbers) of LockPage. */
#define HNSW_UPDATE_LOCK	0

#define HNSW_DEFAULT_M				16
#define HNSW_MIN_M					2
#define HNSW_MAX_M					100
#define HNSW_DEFAULT_EF_CONSTRUCTION	64
#define HNSW_MIN_EF_CONSTRUCTION	4
#define HNSW_MAX_EF_CONSTRUCTION	1000
#define HNSW_DEFAULT_EF_SEARCH		40
#define HNSW_MAX_EF_SEARCH			1000

/* The largest vector an element tuple can hold within one page. */
#define HNSW_MAX_DIM		2000
#define HNSW_MAX_LEVEL		16

/* The largest item a data page takes. */
#define HNSW_MAX_ITEM \
	(BLCKSZ - MAXALIGN(SizeOfPageHeaderData + sizeof(ItemIdData)) - MAXALIGN(sizeof(HnswPageOpaqueData)))

typedef struct HnswPageOpaqueData
{
	uint16		flags;
	uint16		page_id;		/* HNSW_PAGE_ID, to tell our pages apart */
} HnswPageOpaqueData;

#define HnswPageGetOpaque(page) ((HnswPageOpaqueData *) PageGetSpecialPointer(page))

typedef struct HnswMetaPageData
{
	uint32		magic;
	uint32		version;
	uint32		dimensions;		/* 0 until the first element */
	uint16		m;
	uint16		ef_construction;
	ItemPointerData entry;		/* invalid while the graph is empty */
	int16		entry_level;
} HnswMetaPageData;

#define HNSW_ITEM_ELEMENT	1
#define HNSW_ITEM_NEIGHBORS	2

typedef struct HnswElementTupleData
{
	uint8		kind;			/* HNSW_ITEM_ELEMENT */
	uint8		level;
	uint16		unused;
	ItemPointerData heaptid;
	ItemPointerData neighbortid;
	Vector		vec;			/* varlena, the whole vector */
} HnswElementTupleData;

typedef HnswElementTupleData *HnswElementTuple;

#define HNSW_ELEMENT_SIZE(dim)	(offsetof(HnswElementTupleData, vec) + VECTOR_SIZE(dim))

/* One neighbour: the element and its distance to the list's owner. */
typedef struct HnswNeighbor
{
	ItemPointerData tid;
	float		distance;
} HnswNeighbor;

/*
 * The lists of all layers of one element, layer 0 first, each a fixed run
 * of slots whose used part comes first, nearest first; an invalid TID ends
 * a list that is not full.
 */
typedef struct HnswNeighborTupleData
{
	uint8		kind;			/* HNSW_ITEM_NEIGHBORS */
	uint8		level;
	uint16		nslots;
	HnswNeighbor slots[FLEXIBLE_ARRAY_MEMBER];
} HnswNeighborTupleData;

typedef HnswNeighborTupleData *HnswNeighborTuple;

#define HNSW_NEIGHBOR_SIZE(nslots)	(offsetof(HnswNeighborTupleData, slots) + sizeof(HnswNeighbor) * (nslots))

/* Slots of each layer: 2m on layer 0, m above. */
#define HnswLayerCapacity(m, layer)	((layer) == 0 ? 2 * (m) : (m))
#define HnswLayerStart(m, layer)	((layer) == 0 ? 0 : 2 * (m) + ((layer) - 1) * (m))
#define HnswSlotCount(m, level)		(2 * (m) + (level) * (m))

/*
 * An element as the graph code sees it. On disk, `ref` is its TID; in the
 * build's memory, block number `ref` is its position in the node array.
 */
typedef struct HnswNode
{
	ItemPointerData ref;
	ItemPointerData heaptid;
	ItemPointerData neighbortid;	/* on disk only */
	int			level;
	uint32		visited;		/* the search epoch that last reached it */
	Vector	   *vec;			/* NULL when the store keeps no vectors */
	double		norm2;			/* squared norm of vec under cosine; 0 until computed */
	HnswNeighbor *slots;		/* NULL until loaded */
} HnswNode;

/* A node and its distance to the query of the current search. */
typedef struct HnswCandidate
{
	HnswNode   *node;
	double		distance;
} HnswCandidate;

typedef struct HnswNodeMap HnswNodeMap;

/*
 * How the graph computes the operator class's distance: our own operator
 * classes' kernels are called directly (a cosine distance from the norms
 * computed once per element and per query), any other through fmgr. Both
 * give the operator's value to the last bit.
 */
typedef enum HnswKernel
{
	HNSW_KERNEL_FMGR,
	HNSW_KERNEL_L2,
	HNSW_KERNEL_NEGATIVE_IP,
	HNSW_KERNEL_COSINE
} HnswKernel;

typedef struct HnswGraph
{
	/* distance of the operator class */
	FmgrInfo   *distance;
	Oid			collation;
	HnswKernel	kernel;
	Vector	   *query;			/* of the current search, and its squared norm */
	double		query_norm2;
	int			m;
	int			ef_construction;
	int			max_level;

	ItemPointerData entry;		/* invalid while the graph is empty */
	int			entry_level;
	uint32		epoch;

	/* the build's memory, or the pages of `index` */
	bool		on_disk;
	HnswNode  **nodes;
	int64		nnodes;
	int64		capacity;

	Relation	index;
	HnswNodeMap *cache;			/* nodes read so far, by TID */
	bool		keep_vectors;	/* copy vectors out of pages (linking needs them) */
	MemoryContext ctx;			/* holds the nodes */
} HnswGraph;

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

/* hnsw.c: settings, options and the values an index takes */
extern int	hnsw_ef_search;
extern int	hnsw_iterative_scan;
extern int	hnsw_max_scan_tuples;
extern double hnsw_scan_mem_multiplier;
extern void HnswIndexParameters(Relation index, int *m, int *ef_construction);
extern void HnswCheckDimensions(int dim);
extern Vector *HnswIndexedVector(Relation index, Datum value, bool isnull);

/* hnswbuild.c */
extern IndexBuildResult *hnswbuild(Relation heap, Relation index, struct IndexInfo *indexInfo);
extern void hnswbuildempty(Relation index);

/* hnswinsert.c */
extern HnswNode *HnswNewNode(HnswGraph *g, Vector *v, ItemPointer heaptid, int m);
extern void HnswInsertOnDisk(Relation index, Vector *v, ItemPointer heaptid);
extern bool hnswinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid,
					   Relation heap, IndexUniqueCheck checkUnique, bool indexUnchanged,
					   struct IndexInfo *indexInfo);

/* hnswscan.c */
extern IndexScanDesc hnswbeginscan(Relation index, int nkeys, int norderbys);
extern void hnswrescan(IndexScanDesc scan, ScanKey keys, int nkeys, ScanKey orderbys, int norderbys);
extern bool hnswgettuple(IndexScanDesc scan, ScanDirection dir);
extern void hnswendscan(IndexScanDesc scan);

/* hnswvacuum.c */
extern IndexBulkDeleteResult *hnswbulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
											 IndexBulkDeleteCallback callback, void *callback_state);
extern IndexBulkDeleteResult *hnswvacuumcleanup(IndexVacuumInfo *info, IndexBulkDeleteResult *stats);

/* hnswgraph.c */
extern void HnswInitGraph(HnswGraph *g, Relation index, bool on_disk, bool keep_vectors);
extern HnswNode *HnswGetNode(HnswGraph *g, ItemPointer ref);
extern int	HnswSearch(HnswGraph *g, Vector *query, int ef, HnswCandidate *out);

/* A layer-0 search that an iterative scan continues past its first ef nodes. */
typedef struct HnswResume HnswResume;
extern HnswResume *HnswResumeCreate(void);
extern int	HnswSearchResumable(HnswGraph *g, Vector *query, int ef, HnswCandidate *out, HnswResume *resume);
extern int	HnswSearchMore(HnswGraph *g, HnswResume *resume, int ef, HnswCandidate *out);
extern bool HnswResumeTakeNearest(HnswResume *resume, HnswCandidate *out);
extern int64 HnswResumeVisits(const HnswResume *resume);
extern void HnswInsertNode(HnswGraph *g, HnswNode *q);
extern void HnswRepairNode(HnswGraph *g, HnswNode *n, HnswNodeMap *removed);
extern int	HnswRandomLevel(const HnswGraph *g);
extern int	HnswMaxLevel(int m);
extern void HnswReadMeta(Relation index, HnswMetaPageData *meta);
extern void HnswInitPage(Page page, uint16 flags);
extern bool HnswIsDataPage(Page page);
extern void HnswWriteMeta(Relation index, const HnswMetaPageData *meta);
extern void HnswPlaceNode(Relation index, HnswNode *n, int m);
extern Size HnswElementSize(const HnswNode *n);
extern void HnswFormElement(const HnswNode *n, HnswElementTuple out);
extern void HnswFormNeighbors(const HnswNode *n, int m, HnswNeighborTuple out);

extern HnswNodeMap *HnswMapCreate(MemoryContext ctx);
extern void *HnswMapGet(HnswNodeMap *map, ItemPointer tid);
extern void HnswMapPut(HnswNodeMap *map, ItemPointer tid, void *value);
extern int64 HnswMapCount(HnswNodeMap *map);

#endif
