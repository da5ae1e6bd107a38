#ifndef LOREWELL_VECTOR_H
#define LOREWELL_VECTOR_H

#include "postgres.h"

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

/* Distances used by both the SQL functions and the index scan. */
extern double VectorL2Squared(const Vector *a, const Vector *b);
extern double VectorInnerProduct(const Vector *a, const Vector *b);
extern double VectorCosineDistance(const Vector *a, const Vector *b);

#endif
