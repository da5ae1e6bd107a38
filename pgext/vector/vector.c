/*
 * The vector type: text and binary forms, the dimension type modifier, casts
 * from and to arrays, distances and comparisons.
 *
 * Text form: '[1,2.5,-3]'. Blanks are allowed around the brackets, the
 * elements and the commas on input; output has none, and each element is
 * written in the shortest form that reads back as the same 32-bit float.
 *
 * Binary form: a 16-bit dimension count, a 16-bit zero, then the elements as
 * big-endian 32-bit floats.
 */
#include "postgres.h"

#include <math.h>

#include "catalog/pg_type.h"
#include "common/shortest_dec.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/float.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"

#include "vector.h"

/* Implements the vector type: its SQL-callable functions, and the plain C distance routines that
   they share with the index. The three ways in (text, binary, array) check the dimension count and
   every element before returning, so the vectors they build are non-empty and finite, and the
   comparison and distance code counts on that. Failed checks raise an error with ereport and do
   not return, so the code after a check can assume it held. Distances are accumulated in doubles,
   and the SQL wrappers only unpack arguments and adapt the result. */
PG_MODULE_MAGIC;

/* Allocates a zeroed vector with its length header set. It does not check dim, so callers must
   have bounded it first: the text parser does so while reading, the others through CheckDim. */
Vector *
InitVector(int dim)
{
	Size		size = VECTOR_SIZE(dim);
	Vector	   *v = (Vector *) palloc0(size);

	SET_VARSIZE(v, size);
	v->dim = dim;
	return v;
}

static void
CheckDim(int dim)
{
	if (dim < 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));
	if (dim > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
}

/* A column declared vector(n) takes only vectors of n dimensions. */
static void
CheckExpectedDim(int32 typmod, int dim)
{
	/* A typmod of -1 means the column or cast gave no dimension count, so any count passes. */
	if (typmod != -1 && typmod != dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %d dimensions, not %d", typmod, dim)));
}

/* Comparison needs this check: NaN is neither less nor greater than any number, so VectorCmp would
   treat it as equal to everything. */
static void
CheckElement(float value)
{
	if (isnan(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("NaN not allowed in vector")));
	if (isinf(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("infinite value not allowed in vector")));
}

/* The distance loops take their length from the first vector only, so a shorter second one would
   be read past its end without this check. */
static void
CheckSameDims(const Vector *a, const Vector *b)
{
	if (a->dim != b->dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("different vector dimensions %d and %d", a->dim, b->dim)));
}

/* A fixed set of characters, so what counts as a blank does not depend on the locale as isspace
   does. */
static inline bool
IsBlank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* Does not return. The parser relies on that, as it carries straight on after each call. */
static void
SyntaxError(const char *input, const char *detail)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
			 errmsg("invalid input syntax for type vector: \"%s\"", input),
			 errdetail("%s", detail)));
}

/* ---- text and binary forms ---- */

PG_FUNCTION_INFO_V1(vector_in);
/* Parses in one pass into a growing array, then copies it into a vector of the exact size, since
   the dimension is known only at the closing bracket. */
Datum
vector_in(PG_FUNCTION_ARGS)
{
	char	   *input = PG_GETARG_CSTRING(0);
	int32		typmod = PG_GETARG_INT32(2);
	const char *p = input;
	int			dim = 0;
	int			cap = 16;
	float	   *x = palloc(sizeof(float) * cap);
	Vector	   *result;

	while (IsBlank(*p))
		p++;
	if (*p != '[')
		SyntaxError(input, "Vector contents must start with \"[\".");
	p++;
	while (IsBlank(*p))
		p++;
	/* Gives '[]' and '[ ]' the dimension error instead of the syntax error that the loop would
	   raise. */
	if (*p == ']')
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));

	for (;;)
	{
		char	   *end;
		float		value;

		while (IsBlank(*p))
			p++;
		/* Catches a missing element, as in '[1,,2]' or '[1,]', before strtof is tried. */
		if (*p == '\0' || *p == ',' || *p == ']')
			SyntaxError(input, "Each element must be a number.");
		/* Tested before the element is parsed, so dim never passes the limit and the array stays
		   bounded however long the input is. */
		if (dim == VECTOR_MAX_DIM)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));

		/* strtof sets errno only on failure, so an old value has to be cleared first. */
		errno = 0;
		value = strtof(p, &end);
		if (end == p)
			SyntaxError(input, "Each element must be a number.");
		/* ERANGE alone is not enough to refuse, as it may also be set for very small numbers that
		   a float can still hold. '1e39' becomes infinite and '1e-50' becomes 0, so both are
		   errors, while '1e-40' is kept as a subnormal. A literal 'inf' or 'nan' sets no ERANGE
		   and is left to CheckElement. */
		if (errno == ERANGE && (value == 0 || isinf(value)))
			ereport(ERROR,
					(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
					 errmsg("\"%.*s\" is out of range for type vector", (int) (end - p), p)));
		CheckElement(value);

		/* Doubles from 16: the 17th element grows the array to 32, the 33rd to 64. */
		if (dim == cap)
		{
			cap *= 2;
			x = repalloc(x, sizeof(float) * cap);
		}
		x[dim++] = value;

		p = end;
		while (IsBlank(*p))
			p++;
		if (*p == ',')
		{
			p++;
			continue;
		}
		if (*p == ']')
		{
			p++;
			break;
		}
		SyntaxError(input, "Elements must be separated by \",\" and the vector must end with \"]\".");
	}

	while (IsBlank(*p))
		p++;
	if (*p != '\0')
		SyntaxError(input, "Junk after closing right bracket.");

	CheckExpectedDim(typmod, dim);

	result = InitVector(dim);
	memcpy(result->x, x, sizeof(float) * dim);
	pfree(x);
	PG_RETURN_VECTOR_P(result);
}

PG_FUNCTION_INFO_V1(vector_out);
Datum
vector_out(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	StringInfoData buf;
	char		num[FLOAT_SHORTEST_DECIMAL_LEN];

	initStringInfo(&buf);
	/* Only a first estimate to save reallocations. An element such as -1.1754944e-38 takes more
	   than 12 characters, and the append calls enlarge the buffer when needed. */
	enlargeStringInfo(&buf, v->dim * 12 + 2);
	appendStringInfoChar(&buf, '[');
	for (int i = 0; i < v->dim; i++)
	{
		/* This variant writes no terminating zero, so the returned length must be used for the
		   append. */
		int			len = float_to_shortest_decimal_bufn(v->x[i], num);

		if (i > 0)
			appendStringInfoChar(&buf, ',');
		appendBinaryStringInfo(&buf, num, len);
	}
	appendStringInfoChar(&buf, ']');
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_CSTRING(buf.data);
}

PG_FUNCTION_INFO_V1(vector_typmod_in);
Datum
vector_typmod_in(PG_FUNCTION_ARGS)
{
	ArrayType  *ta = PG_GETARG_ARRAYTYPE_P(0);
	int32	   *tl;
	int			n;

	tl = ArrayGetIntegerTypmods(ta, &n);
	/* The modifier arrives as an array because SQL allows a list; vector(3,4) gives n = 2 and is
	   refused. */
	if (n != 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid type modifier for type vector"),
				 errdetail("Give exactly one dimension count, as in vector(768).")));
	if (tl[0] < 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector must be at least 1")));
	if (tl[0] > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
	PG_RETURN_INT32(tl[0]);
}

PG_FUNCTION_INFO_V1(vector_typmod_out);
Datum
vector_typmod_out(PG_FUNCTION_ARGS)
{
	int32		typmod = PG_GETARG_INT32(0);

	/* No modifier prints as nothing, so the type shows as plain vector and not as vector(-1). */
	if (typmod < 0)
		PG_RETURN_CSTRING(pstrdup(""));
	PG_RETURN_CSTRING(psprintf("(%d)", typmod));
}

PG_FUNCTION_INFO_V1(vector_recv);
Datum
vector_recv(PG_FUNCTION_ARGS)
{
	StringInfo	buf = (StringInfo) PG_GETARG_POINTER(0);
	int32		typmod = PG_GETARG_INT32(2);
	int			dim;
	int			unused;
	Vector	   *result;

	dim = (int) pq_getmsgint(buf, sizeof(int16));
	unused = (int) pq_getmsgint(buf, sizeof(int16));
	CheckDim(dim);
	if (unused != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
				 errmsg("invalid binary vector: the reserved field must be 0, not %d", unused)));
	CheckExpectedDim(typmod, dim);
	/* Compares the bytes left in the message with the count announced, before anything is
	   allocated. For 3 dimensions exactly 12 bytes must remain, so both truncated and overlong
	   messages fail here. */
	if (buf->len - buf->cursor != (int) sizeof(float) * dim)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
				 errmsg("invalid binary vector: %d dimensions need %d bytes of elements, got %d",
						dim, (int) sizeof(float) * dim, buf->len - buf->cursor)));

	result = InitVector(dim);
	for (int i = 0; i < dim; i++)
	{
		result->x[i] = pq_getmsgfloat4(buf);
		CheckElement(result->x[i]);
	}
	PG_RETURN_VECTOR_P(result);
}

PG_FUNCTION_INFO_V1(vector_send);
Datum
vector_send(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	StringInfoData buf;

	pq_begintypsend(&buf);
	pq_sendint16(&buf, v->dim);
	pq_sendint16(&buf, 0);
	for (int i = 0; i < v->dim; i++)
		pq_sendfloat4(&buf, v->x[i]);
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

/* ---- casts ---- */

/* vector to vector(n): the length coercion of the type modifier. */
PG_FUNCTION_INFO_V1(vector);
Datum
vector(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	int32		typmod = PG_GETARG_INT32(1);

	/* Coercion never pads or truncates; a vector of the wrong length is an error, and a matching
	   one is returned unchanged. */
	CheckExpectedDim(typmod, v->dim);
	PG_RETURN_VECTOR_P(v);
}

PG_FUNCTION_INFO_V1(array_to_vector);
Datum
array_to_vector(PG_FUNCTION_ARGS)
{
	ArrayType  *array = PG_GETARG_ARRAYTYPE_P(0);
	int32		typmod = PG_GETARG_INT32(1);
	Oid			elemtype = ARR_ELEMTYPE(array);
	int16		typlen;
	bool		typbyval;
	char		typalign;
	Datum	   *elems;
	bool	   *nulls;
	int			n;
	Vector	   *result;

	/* An empty array has 0 dimensions and passes this test; CheckDim refuses it below with n = 0. */
	if (ARR_NDIM(array) > 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("array must be 1-D")));
	if (elemtype != INT4OID && elemtype != FLOAT4OID && elemtype != FLOAT8OID &&
		elemtype != NUMERICOID)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("unsupported array element type %s", format_type_be(elemtype))));

	get_typlenbyvalalign(elemtype, &typlen, &typbyval, &typalign);
	deconstruct_array(array, elemtype, typlen, typbyval, typalign, &elems, &nulls, &n);

	CheckDim(n);
	CheckExpectedDim(typmod, n);

	result = InitVector(n);
	for (int i = 0; i < n; i++)
	{
		float		value;

		if (nulls[i])
			ereport(ERROR,
					(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					 errmsg("array must not contain nulls")));
		switch (elemtype)
		{
			case INT4OID:
				/* Integers beyond 2^24 may be rounded, as a float has 24 significant bits:
				   16777217 becomes 16777216. */
				value = (float) DatumGetInt32(elems[i]);
				break;
			case FLOAT4OID:
				value = DatumGetFloat4(elems[i]);
				break;
			case FLOAT8OID:
				{
					double		d = DatumGetFloat8(elems[i]);

					value = (float) d;
					/* Tells a finite double too large for a float, such as 1e300, from one that
					   was already infinite. The latter goes on to CheckElement and gets its
					   message. */
					if (isinf(value) && !isinf(d))
						ereport(ERROR,
								(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
								 errmsg("\"%g\" is out of range for type vector", d)));
					break;
				}
			default:
				/* Only numeric can reach the default, because the type check above has refused
				   everything else. */
				value = DatumGetFloat4(DirectFunctionCall1(numeric_float4, elems[i]));
				break;
		}
		CheckElement(value);
		result->x[i] = value;
	}
	PG_RETURN_VECTOR_P(result);
}

PG_FUNCTION_INFO_V1(vector_to_float4);
Datum
vector_to_float4(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	Datum	   *elems = palloc(sizeof(Datum) * v->dim);
	ArrayType  *result;

	for (int i = 0; i < v->dim; i++)
		elems[i] = Float4GetDatum(v->x[i]);
	result = construct_array(elems, v->dim, FLOAT4OID, sizeof(float4), true, TYPALIGN_INT);
	PG_RETURN_ARRAYTYPE_P(result);
}

/* ---- distances ---- */

/*
 * The sums run in sixteen independent lanes of doubles: the compiler keeps
 * them in four vector registers (two with AVX-512), so the additions of one
 * lane do not wait for each other. Element i goes to lane i % LANES and the
 * lanes are added at the end in a fixed order, so a distance is the same
 * wherever it is computed, and the parts of a cosine distance (a dot
 * product and two squared norms) come out the same whether they are summed
 * together or one at a time: the index computes a norm once per element.
 */
#define LANES 16

/* Wider registers where the processor has them; the arithmetic is the same. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DISTANCE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define DISTANCE_CLONES
#endif

/* The lanes added pairwise, always in this order. */
static inline double
SumLanes(const double *acc)
{
	double		s[LANES / 2];

	/* Folds 16 lanes to 8, then 4, 2 and 1: lane 0 is first added to lane 8, that sum to the one
	   of lanes 4 and 12, and so on. Floating-point addition is not associative, so changing this
	   order can change the last bits of a distance. */
	for (int j = 0; j < LANES / 2; j++)
		s[j] = acc[j] + acc[j + LANES / 2];
	for (int w = LANES / 4; w >= 1; w /= 2)
		for (int j = 0; j < w; j++)
			s[j] = s[j] + s[j + w];
	return s[0];
}

DISTANCE_CLONES double
VectorL2Squared(const Vector *a, const Vector *b)
{
	double		acc[LANES] = {0};
	int			n = a->dim;
	int			i = 0;

	CheckSameDims(a, b);
	/* Takes whole blocks of 16 only. With n = 20 it handles elements 0 to 15 and leaves 16 to 19
	   to the tail loop, which puts them in lanes 0 to 3. */
	for (; i + LANES <= n; i += LANES)
		for (int j = 0; j < LANES; j++)
		{
			/* Widened before subtracting, so the difference is not rounded to float precision
			   first. */
			double		d = (double) a->x[i + j] - (double) b->x[i + j];

			acc[j] += d * d;
		}
	for (; i < n; i++)
	{
		double		d = (double) a->x[i] - (double) b->x[i];

		acc[i % LANES] += d * d;
	}
	return SumLanes(acc);
}

/* The product of two floats needs at most 48 significant bits and a double has 53, so each product
   is exact and only the additions round. */
DISTANCE_CLONES double
VectorInnerProduct(const Vector *a, const Vector *b)
{
	double		acc[LANES] = {0};
	int			n = a->dim;
	int			i = 0;

	CheckSameDims(a, b);
	for (; i + LANES <= n; i += LANES)
		for (int j = 0; j < LANES; j++)
			acc[j] += (double) a->x[i + j] * (double) b->x[i + j];
	for (; i < n; i++)
		acc[i % LANES] += (double) a->x[i] * (double) b->x[i];
	return SumLanes(acc);
}

double
VectorSquaredNorm(const Vector *a)
{
	return VectorInnerProduct(a, a);
}

/* NaN when either vector is zero: the angle is undefined. */
double
VectorCosineFromParts(double dot, double a_norm2, double b_norm2)
{
	double		sim;

	if (a_norm2 == 0.0 || b_norm2 == 0.0)
		return get_float8_nan();
	/* One square root of the product is enough: the largest float squares to about 1.2e77, so
	   multiplying two such sums stays far below the double limit. With dot 3 and squared norms 4
	   and 9, sim is 3 / 6 = 0.5 and the distance 0.5. */
	sim = dot / sqrt(a_norm2 * b_norm2);
	/* Rounding can push the quotient slightly past 1 or -1; clamping keeps the distance between 0
	   and 2. */
	if (sim > 1.0)
		sim = 1.0;
	else if (sim < -1.0)
		sim = -1.0;
	return 1.0 - sim;
}

/* One pass for the three sums; the same lanes as VectorInnerProduct. */
DISTANCE_CLONES double
VectorCosineDistance(const Vector *a, const Vector *b)
{
	double		dot[LANES] = {0};
	double		na[LANES] = {0};
	double		nb[LANES] = {0};
	int			n = a->dim;
	int			i = 0;

	CheckSameDims(a, b);
	for (; i + LANES <= n; i += LANES)
		for (int j = 0; j < LANES; j++)
		{
			double		p = a->x[i + j];
			double		q = b->x[i + j];

			dot[j] += p * q;
			na[j] += p * p;
			nb[j] += q * q;
		}
	for (; i < n; i++)
	{
		double		p = a->x[i];
		double		q = b->x[i];

		dot[i % LANES] += p * q;
		na[i % LANES] += p * p;
		nb[i % LANES] += q * q;
	}
	/* Goes through the same final step as callers that already hold the norms, so both routes
	   agree on zero vectors and clamping. */
	return VectorCosineFromParts(SumLanes(dot), SumLanes(na), SumLanes(nb));
}

PG_FUNCTION_INFO_V1(l2_distance);
Datum
l2_distance(PG_FUNCTION_ARGS)
{
	/* The root is taken only here; VectorL2Squared leaves it out, and the order of distances is
	   the same without it. */
	PG_RETURN_FLOAT8(sqrt(VectorL2Squared(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1))));
}

PG_FUNCTION_INFO_V1(inner_product);
Datum
inner_product(PG_FUNCTION_ARGS)
{
	PG_RETURN_FLOAT8(VectorInnerProduct(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1)));
}

PG_FUNCTION_INFO_V1(vector_negative_inner_product);
/* Negated so that ascending order puts the largest inner product first: products 32 and 5 become
   -32 and -5. */
Datum
vector_negative_inner_product(PG_FUNCTION_ARGS)
{
	PG_RETURN_FLOAT8(-VectorInnerProduct(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1)));
}

PG_FUNCTION_INFO_V1(cosine_distance);
Datum
cosine_distance(PG_FUNCTION_ARGS)
{
	PG_RETURN_FLOAT8(VectorCosineDistance(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1)));
}

PG_FUNCTION_INFO_V1(vector_dims);
Datum
vector_dims(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);

	PG_RETURN_INT32(v->dim);
}

PG_FUNCTION_INFO_V1(vector_norm);
Datum
vector_norm(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	double		sum = 0.0;

	/* Adds from left to right and not in lanes, so the last bits may differ from the root of
	   VectorSquaredNorm. */
	for (int i = 0; i < v->dim; i++)
		sum += (double) v->x[i] * (double) v->x[i];
	PG_RETURN_FLOAT8(sqrt(sum));
}

/* ---- comparisons: element by element, then the shorter vector first ---- */

static int
VectorCmp(const Vector *a, const Vector *b)
{
	/* Only the common prefix is compared here. [1,3] sorts after [1,2,9] because the second
	   element decides, while [1,2] sorts before [1,2,0] because only the length differs. */
	int			n = Min(a->dim, b->dim);

	for (int i = 0; i < n; i++)
	{
		if (a->x[i] < b->x[i])
			return -1;
		if (a->x[i] > b->x[i])
			return 1;
	}
	if (a->dim < b->dim)
		return -1;
	if (a->dim > b->dim)
		return 1;
	return 0;
}

/* Defines one boolean SQL function per operator. The expr argument is evaluated inside the body
   and refers to the local c, the sign from VectorCmp, so all six operators agree with vector_cmp. */
#define VECTOR_CMP_FUNCTION(name, expr) \
PG_FUNCTION_INFO_V1(name); \
Datum \
name(PG_FUNCTION_ARGS) \
{ \
	int			c = VectorCmp(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1)); \
	PG_RETURN_BOOL(expr); \
}

VECTOR_CMP_FUNCTION(vector_lt, c < 0)
VECTOR_CMP_FUNCTION(vector_le, c <= 0)
VECTOR_CMP_FUNCTION(vector_eq, c == 0)
VECTOR_CMP_FUNCTION(vector_ne, c != 0)
VECTOR_CMP_FUNCTION(vector_ge, c >= 0)
VECTOR_CMP_FUNCTION(vector_gt, c > 0)

PG_FUNCTION_INFO_V1(vector_cmp);
/* Returns -1, 0 or 1, the three-way form that a btree operator class needs for sorting. */
Datum
vector_cmp(PG_FUNCTION_ARGS)
{
	PG_RETURN_INT32(VectorCmp(PG_GETARG_VECTOR_P(0), PG_GETARG_VECTOR_P(1)));
}
