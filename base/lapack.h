// The LAPACK routines the project calls, declared once. The reference
// library is built by gfortran, which passes the length of every CHARACTER
// argument as a hidden size_t after the visible arguments: the declarations
// carry them, and callers pass 1 for each one-letter argument.
//
// LAPACK reads matrices column-major: a row-major matrix handed over as it
// is is seen transposed, so uplo "L" addresses the row-major upper triangle.
#pragma once

#include <cstddef>

extern "C" {
// Cholesky factorisation of a symmetric positive-definite matrix.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);
// Inverse of a symmetric positive-definite matrix from its dpotrf_ factor.
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);
// LU factorisation with partial pivoting (1-based pivot rows in ipiv).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
// Singular value decomposition A = U S V^T (jobu/jobvt 'A', 'S', 'O' or 'N';
// lwork -1 asks for the workspace size in work[0]).
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobu_len, size_t jobvt_len);
}
