#ifndef LOREWELL_VECTOR_H
#define LOREWELL_VECTOR_H

#include "postgres.h"

#include "fmgr.h"

/* The largest number of dimensions a vector may have. */
#define VECTOR_MAX_DIM 16000

/*
 * On-disk and in-memory form: a varlena header, the dimension count, a
 * reserved zero and the elements.
 */
typedef struct Vector
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int16		dim;			/* number of dimensions */
	int16		unused;			/* always zero */
	float		x[FLEXIBLE_ARRAY_MEMBER];
} Vector;

#define VECTOR_SIZE(_dim)		(offsetof(Vector, x) + sizeof(float) * (_dim))
#define DatumGetVector(x)		((Vector *) PG_DETOAST_DATUM(x))
#define PG_GETARG_VECTOR_P(n)	DatumGetVector(PG_GETARG_DATUM(n))
#define PG_RETURN_VECTOR_P(x)	PG_RETURN_POINTER(x)

extern Vector *InitVector(int dim);

/*
 * Distances used by both the SQL functions and the index. A cosine distance
 * equals VectorCosineFromParts of the inner product and the two squared
 * norms, to the last bit.
 */
extern double VectorL2Squared(const Vector *a, const Vector *b);
extern double VectorInnerProduct(const Vector *a, const Vector *b);
extern double VectorSquaredNorm(const Vector *a);
extern double VectorCosineFromParts(double dot, double a_norm2, double b_norm2);
extern double VectorCosineDistance(const Vector *a, const Vector *b);

/* The distance functions of the operator classes. */
extern PGDLLEXPORT Datum l2_distance(PG_FUNCTION_ARGS);
extern PGDLLEXPORT Datum vector_negative_inner_product(PG_FUNCTION_ARGS);
extern PGDLLEXPORT Datum cosine_distance(PG_FUNCTION_ARGS);

#endif
