// Special functions in full double precision and their error reporter.
//
// DPSI is the digamma function, DCSEVL / DINITS evaluate and size Chebyshev
// series; MathUtil::erfc_inverse (declared in MathUtil.h) lives here too.
// Errors are reported on standard error in a fixed banner; a report whose
// effective level is 2 or more is fatal: closing it throws RuntimeError
// ("Fatal numeric error in " and the routine's name).
#pragma once

// Starts a report: routine name, error number, severity and the first line.
// A severity below -1000 sets the level override to severity + 10000 and
// reports nothing. The continuation character '.' closes the report.
void numeric_error(const char* name, long number, long severity, const char* message, char cont);
// Further lines of the report in progress.
void numeric_error_line(const char* text, char cont);
void numeric_error_int(const char* label, long value, char cont);
void numeric_error_real(const char* label, double value, char cont);

// Number of terms of a Chebyshev series needed for the accuracy eta.
long DINITS(const double* coeffs, long count, double eta);
// Chebyshev sum of the first n coefficients at x, the first one halved.
double DCSEVL(const double* coeffs, long n, double x);
// The digamma function.
double DPSI(double x);

// Settings of DPSI, fixed on its first call.
struct DPSIState {
  double tol;         // accepted relative error
  double x_relerr;    // assumed relative error of the argument
  double eps;         // relative error of a regular result
  long level_offset;  // added to the severity of DPSI's reports
  long ntpsi;         // terms used of the series on [1, 2]
  long ntapsi;        // terms used of the asymptotic series
  double xbig;        // beyond this the asymptotic series is dropped
};
const DPSIState& dpsi_state();
// Outputs of the last DPSI call on this thread: the estimated relative error
// (-1 after an error) and the status (0 success, 1 argument 0, 2 negative
// integer argument, -3 precision not achieved).
double dpsi_err();
int dpsi_status();
