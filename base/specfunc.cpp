// Digamma, Chebyshev series routines, the inverse complementary error
// function and the numeric error reporter.
//
// The series coefficients were recomputed at 60 digits and rounded to double
// (tests/base/data/make_series_coeffs.py prints them).
#include "base/specfunc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/saturate.h"

// ---- numeric error reporter ---------------------------------------------

namespace {

// Guards the two levels below. It is held only while they are read or changed and is released
// before anything is printed or thrown.
std::mutex g_report_mutex;
// Added to the severity of each report; a control call to numeric_error changes it.
long g_level_override = 0;
// Level of the latest report, kept because the calls that continue a report pass no severity of
// their own.
long g_report_level = 0;
// The subprogram of the calling thread's report under way.
thread_local const char* t_report_name = "";

// Returns a copy taken under the lock, so a caller makes all its decisions for one line on the
// same value.
long report_level() {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  return g_report_level;
}

// A cont of '.' ends a report; any other character leaves it open for more lines. The throw sits
// here, not in numeric_error, so that the detail lines of a fatal report are printed before the
// run stops.
void close_report(long level, char cont) {
  if (cont != '.') return;
  fputs("$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$\n \n", stderr);
  // A fatal report is a failure of the run: the caller's computation stops
  // here and the run ends through its error path.
  if (level > 1) throw RuntimeError(err_msg("Fatal numeric error in %s\n", t_report_name));
}

void print_text(long level, const char* text, char cont) {
  // Returning before close_report means that a silenced report prints no closing rule and can't
  // throw.
  if (level <= -2) return;
  if (level >= 2)
    fprintf(stderr, err_fmt("%s \n"), text);
  else
    fprintf(stderr, "%s \n", text);
  close_report(level, cont);
}

}  // namespace

// Opens a report. The level is severity plus override: -2 or less is silent, -1 to 1 prints and
// carries on, 2 or more prints and throws once a call closes the report with '.'. Further lines
// come from numeric_error_line, numeric_error_int and numeric_error_real.
void numeric_error(const char* name, long number, long severity, const char* message, char cont) {
  long level;
  {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    // Control call, not a report: severity -10002 sets the override to -2, after which severity 0
    // is silent and severity 2 comes down to 0, which prints without throwing.
    if (severity < -1000) {
      g_level_override = severity + 10000;
      return;
    }
    g_report_level = g_level_override + severity;
    // The local copy lets the printing below run outside the lock.
    level = g_report_level;
  }
  // Only the pointer is kept, and close_report may read it in a later call, so name must stay
  // valid until the report is closed. The callers here pass string literals.
  t_report_name = name;
  if (level <= -2) return;
  fprintf(stderr,
          " \n$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$\n"
          " SUBPROGRAM %s REPORTS ERROR NO. %4ld\n",
          name, number);
  // Throws from here when the report is fatal and cont is '.'.
  print_text(level, message, cont);
}

void numeric_error_line(const char* text, char cont) { print_text(report_level(), text, cont); }

// Adds a labelled integer to the open report, at the level that numeric_error computed.
void numeric_error_int(const char* label, long value, char cont) {
  long level = report_level();
  if (level <= -2) return;
  if (level >= 2)
    fprintf(stderr, err_fmt("%s = %5ld\n"), label, value);
  else
    fprintf(stderr, "\t%s = %5ld\n", label, value);
  close_report(level, cont);
}

// Works as numeric_error_int does, for a double. A fatal report closed here throws after its value
// is printed.
void numeric_error_real(const char* label, double value, char cont) {
  long level = report_level();
  if (level <= -2) return;
  if (level >= 2)
    fprintf(stderr, err_fmt("%s\t = %g \n"), label, value);
  else
    fprintf(stderr, "%s\t = %g \n", label, value);
  close_report(level, cont);
}

// ---- Chebyshev series ----------------------------------------------------

long DINITS(const double* coeffs, long count, double eta) {
  // Severity 0 doesn't throw unless the override raises it. The loop below then makes no pass and
  // count itself is returned.
  if (count < 1) {
    numeric_error("DINITS", 1, 0, "Number of coefficients < 1", ',');
    numeric_error_int("NOS", count, '.');
  }
  // Adds up absolute coefficients from the last one backwards. Since |Tk| <= 1 on [-1, 1], that
  // sum bounds the error of dropping those terms.
  long i = count;
  double sum = 0;
  for (long k = count; k >= 1; --k) {
    i = k;
    sum += std::fabs(coeffs[k - 1]);
    // The term that pushes the sum over eta must be kept. For {1, 0.1, 0.01, 0.001} and eta 0.005
    // the sum is 0.001, then 0.011 at k = 3, so 3 terms are returned.
    if (sum > eta) break;
  }
  // Stopping at the very last coefficient means that no term could be dropped within eta.
  if (i == count) {
    numeric_error("DINITS", 2, 0, "Requested accuracy ETA is too small.", ',');
    numeric_error_real("ETA", eta, '.');
  }
  return i;
}

// Clenshaw's recurrence for a series whose first coefficient counts half: c0 / 2 + c1 T1(x) + ...
// chebyshev_full below counts it whole, so a table made for one gives wrong values in the other. x
// is expected in [-1, 1].
double DCSEVL(const double* coeffs, long n, double x) {
  if (n <= 0) {
    numeric_error("DCSEVL", 1, 0, "NUMBER OF TERMS .LE. 0", ',');
    numeric_error_real("ARG", x, '.');
    return 0;
  }
  // Reported only; unless that report throws, the sum is still evaluated with all n terms.
  if (n > 1000) {
    numeric_error("DCSEVL", 2, 0, "NUMBER OF TERMS .GT. 1000", ',');
    numeric_error_real("ARG", x, '.');
  }
  double b0 = 0, b1 = 0, b2 = 0;
  const double twox = 2 * x;
  for (long i = n; i >= 1; --i) {
    // The old values must move down before b0 is overwritten, b2 first.
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + coeffs[i - 1];
  }
  // Halving b0 - b2 is what gives c0 its half weight. For {2, 3} at x = 0.5, b0 ends at 5 and b2
  // at 0, giving 2.5 = 2/2 + 3 * 0.5.
  return (b0 - b2) / 2;
}

// ---- digamma ---------------------------------------------------------------

namespace {

// psi(1 + y) on y in [0, 1], variable 2y - 1.
const double psi_series[42] = {
    -0.03805708083521792, 0.49141539302938714, -0.05681574782124473,
    0.008357821225914313, -0.0013332328579943426, 0.00022031328706930824,
    -3.704023817845688e-05, 6.28379365485499e-06, -1.071263908506185e-06,
    1.8312839465484164e-07, -3.135350936180851e-08, 5.372808776200777e-09,
    -9.211681415978428e-10, 1.5798126521481822e-10, -2.7098646132380443e-11,
    4.6487228599096836e-12, -7.975272563830369e-13, 1.3682723857476993e-13,
    -2.3475156060658973e-14, 4.027630715560354e-15, -6.910251853117904e-16,
    1.185604713886335e-16, -2.034168961626156e-17, 3.4900749686463045e-18,
    -5.988014693497671e-19, 1.0273801628080589e-19, -1.7627049424561072e-20,
    3.024322801815692e-21, -5.188916830209231e-22, 8.902773034584572e-23,
    -1.5274742899426727e-23, 2.6207314798962083e-24, -4.49646427382207e-25,
    7.714712959634509e-26, -1.32363547618877e-26, 2.270999436240822e-27,
    -3.8964190215374775e-28, 6.685198138885645e-29, -1.1469986654912999e-29,
    1.9679385886589647e-30, -3.376448818935499e-31, 5.793070319256274e-32,
};

// psi(x) - log x + 0.5/x for |x| > 10, variable 2 (10/|x|)^2 - 1.
const double psi_asymptotic_series[16] = {
    -0.0008327107910692908, -0.00041625184219273934, 1.0343156097874129e-07,
    -1.2146818413590415e-10, 3.1136943199835616e-13, -1.3646133719317704e-15,
    9.020517513154165e-18, -8.315429974215915e-20, 1.0122425707390725e-21,
    -1.562702494356225e-23, 2.9654271680890388e-25, -6.746868867657015e-27,
    1.8034531169718486e-28, -5.569016182448518e-30, 1.9586792261075126e-31,
    -7.751958921498e-33,
};

constexpr double kPi = 3.141592653589793;

// Written once inside call_once and only read afterwards, so readers need no lock once dpsi_setup
// has returned.
DPSIState g_dpsi;
std::once_flag g_dpsi_once;
// Estimated relative error of this thread's latest DPSI result, or -1 after a rejected argument.
thread_local double t_dpsi_err = 0;
// 0 for a normal result, 1 for x = 0, 2 for a negative integer, -3 for a result of reduced
// precision.
thread_local int t_dpsi_status = 0;

void dpsi_setup() {
  std::call_once(g_dpsi_once, [] {
    g_dpsi.tol = 1.4901161193847656e-08;        // 2^-26
    g_dpsi.x_relerr = 2.220446049250313e-16;    // 2^-52
    g_dpsi.eps = 2.220446049250313e-16;         // 2^-52
    g_dpsi.level_offset = 0;
    // From here on the asymptotic correction, about 1 / (12 x^2) or 1e-17, vanishes beside log x
    // of about 18, so DPSI skips the series.
    g_dpsi.xbig = 94906265.62425154;            // 1 / sqrt(2^-53)
    // A tenth of the rounding unit, so that cutting the series adds no visible error.
    const double eta = 1.1102230246251566e-17;  // 2^-53 / 10
    g_dpsi.ntpsi = DINITS(psi_series, 42, eta);
    g_dpsi.ntapsi = DINITS(psi_asymptotic_series, 16, eta);
  });
}

// Zero is left to DPSI's own test. From 2^52 in magnitude every double is whole, so all such
// negative x, and minus infinity, count as negative integers.
bool negative_integer(double x) { return x < 0 && x == std::trunc(x); }

double dpsi_argument_error(double x) {
  numeric_error("DPSI", 2, g_dpsi.level_offset + 2, "X is a negative integer", ',');
  numeric_error_real("X", x, '.');
  // At the default level the closing call above throws, so these lines run only when the override
  // has made the report non-fatal.
  t_dpsi_err = -1;
  t_dpsi_status = 2;
  return 0;
}

}  // namespace

// Runs the setup itself, so the state can be read before the first DPSI call.
const DPSIState& dpsi_state() {
  dpsi_setup();
  return g_dpsi;
}
double dpsi_err() { return t_dpsi_err; }
int dpsi_status() { return t_dpsi_status; }

// Up to |x| = 10 the series gives psi on [1, 2] and the recurrence psi(z + 1) = psi(z) + 1/z steps
// to x. Beyond that the asymptotic form is used, with a reflection for negative x. Each return
// path sets the thread's error estimate.
double DPSI(double x) {
  dpsi_setup();
  const DPSIState& st = g_dpsi;
  t_dpsi_status = 0;
  const double ax = std::fabs(x);
  double psi, b;
  if (ax <= 10) {
    if (x == 0) {
      numeric_error("DPSI", 1, st.level_offset + 2, "X is 0.0", '.');
      t_dpsi_err = -1;
      t_dpsi_status = 1;
      return 0;
    }
    if (negative_integer(x)) return dpsi_argument_error(x);
    long n = sat_cast<long>(x);
    // Moves n down to the floor so that y lies in [0, 1]: x = -2.5 gives n = -3 and y = 0.5. Whole
    // negative x were rejected above.
    if (x < 0) --n;
    const double y = x - static_cast<double>(n);
    psi = DCSEVL(psi_series, st.ntpsi, 2 * y - 1);
    if (n > 1) {
      // Steps up from 1 + y to x: for x = 3.25 it adds 1/1.25 and 1/2.25. With n = 1 neither loop
      // is needed.
      for (long i = 1; i <= n - 1; ++i) psi += 1 / (y + static_cast<double>(i));
    } else if (n < 1) {
      // Steps down from 1 + y to x: for x = -2.5 it subtracts the reciprocals of -2.5, -1.5, -0.5
      // and 0.5.
      for (long i = 0; i <= -n; ++i) psi -= 1 / (x + static_cast<double>(i));
    }
    if (x >= -0.5) {
      t_dpsi_err = st.eps;
      return psi;
    }
    // psi is already complete here; b serves only the error estimate below.
    b = kPi / std::tan(kPi * x);
  } else {
    if (negative_integer(x)) return dpsi_argument_error(x);
    double aux = 0;
    if (ax < st.xbig) {
      // r lies in (0, 1), so the series variable stays within [-1, 1].
      const double r = 10 / ax;
      aux = DCSEVL(psi_asymptotic_series, st.ntapsi, 2 * r * r - 1);
    }
    if (x > 0) {
      t_dpsi_err = st.eps;
      return std::log(x) - 0.5 / x + aux;
    }
    b = kPi / std::tan(kPi * x);
    // Reflection gives psi(|x|) + 1/|x| - b. The 1/|x| turns the -0.5/|x| of psi(|x|) into
    // +0.5/|x|, which for negative x is again -0.5 / x.
    psi = std::log(ax) - 0.5 / x + aux - b;
  }
  // Negative x: the relative error grows with the cotangent term.
  double err = std::fabs(x * st.x_relerr * b * b / psi);
  // Written as a negated test so that a NaN estimate also becomes eps.
  if (!(err > st.eps)) err = st.eps;
  t_dpsi_err = err;
  // Severity 1 prints but doesn't throw by default, so the value is still returned, marked by
  // status -3. The commas keep the report open until X is printed.
  if (err > st.tol) {
    numeric_error("DPSI", -3, st.level_offset + 1,
                  "Desired precision not achieved because X is too near a negative integer", ',');
    numeric_error_line("or a zero of PSI(x)", ',');
    numeric_error_real("TOL", st.tol, ',');
    numeric_error_real("ERR", err, ',');
    numeric_error_real("X", x, '.');
    t_dpsi_status = -3;
  }
  return psi;
}

// ---- inverse complementary error function --------------------------------

namespace {

// Chebyshev expansions of the inverse error function; see erfc_inverse for
// the argument range and variable of each.
const double erfinv_series[130] = {
    // |c| <= 0.8: erfinv(c) / c (39)
    0.9928853766189408, 0.12046751614310448, 0.016078199342099943,
    0.0026867044371623157, 0.0004996347302357263, 9.889821859912044e-05,
    2.0391812763994434e-05, 4.327271617735422e-06, 9.380814128593406e-07,
    2.0673472086834273e-07, 4.615969910543001e-08, 1.0416679702714622e-08,
    2.371500999592122e-09, 5.43928406847139e-10, 1.255489864097987e-10,
    2.913818036632015e-11, 6.794942180879718e-12, 1.5912343331469283e-12,
    3.7402505852454034e-13, 8.820877624208701e-14, 2.086508977245107e-14,
    4.948804103865823e-15, 1.1766394739746984e-15, 2.8038557245651504e-16,
    6.695066384181518e-17, 1.6016549539167284e-17, 3.838258273050621e-18,
    9.21285149246025e-19, 2.2146148490767167e-19, 5.3309118790756996e-20,
    1.2848825299098699e-20, 3.1006118769508786e-21, 7.490664681745591e-22,
    1.8115579267342976e-22, 4.385464985068403e-23, 1.0626387023165314e-23,
    2.577147544103372e-24, 6.255407384450542e-25, 1.5195508643948852e-25,
    // 0.0025 <= a' < 0.2: erfinv(c) / w (27)
    0.9121588034175537, -0.016266281867663695, 0.00043355647294944543,
    0.00021443857007445925, 2.6257510757648136e-06, -3.021091050103798e-06,
    -1.2406061836757222e-08, 6.240660929999176e-08, -5.40124790095785e-10,
    -1.4232078975315914e-09, 3.438402819553021e-11, 3.3584870390015066e-11,
    -1.4584288516514098e-12, -8.102174258829494e-13, 5.2532408588006e-14,
    1.9711540860766898e-14, -1.7494333820859988e-15, -4.800596619609387e-16,
    5.573030005037898e-17, 1.1632606468006652e-17, -1.7262497125779908e-18,
    -2.7849697066635873e-19, 5.244927740325796e-20, 6.5273365340750004e-21,
    -1.5706553984461134e-21, -1.4772163422369718e-22, 4.6481048533806864e-23,
    // 5e-16 <= a' < 0.0025 (38)
    0.9566797090204925, -0.023107004309064903, -0.0043742360975084086,
    -0.0005765034226511856, -1.0961022307092373e-05, 2.5108547024644295e-05,
    1.0562336067947757e-05, 2.754412330030641e-06, 4.324844983283382e-07,
    -2.0530336655208774e-08, -4.3891536665431735e-08, -1.7684009508088198e-08,
    -3.991289028046344e-09, -1.8693241245592044e-10, 2.729227396746089e-10,
    1.3281721315655037e-10, 3.183424844822915e-11, 1.6700607751930161e-12,
    -2.03646496115307e-12, -9.64846812795968e-13, -2.1956727781227553e-13,
    -9.568981300993945e-15, 1.3703257223564531e-14, 6.253850542097268e-15,
    1.4584615270645898e-15, 1.078123997431512e-16, -7.092299794268163e-17,
    -3.914117705748257e-17, -1.116592042109243e-17, -1.5770361435025862e-18,
    2.8531532995684734e-19, 2.7166667980110107e-19, 9.577748302098229e-20,
    1.768394219274887e-20, -9.821328118244757e-22, -2.045994173850631e-21,
    -8.016203981159881e-22, -1.6312104445498056e-22,
    // a' < 5e-16 (26)
    0.9885750640661893, 0.010857705184599477, -0.001751165102762795,
    2.1196993206563334e-05, 1.5664871404243506e-05, -5.190416869103123e-07,
    -3.713578974267177e-08, 1.2174308662357444e-09, -1.7681155266134245e-10,
    -1.193721825561445e-11, 3.8025053583150777e-13, -6.60188322347682e-14,
    -8.791705515427767e-15, -3.5068693154460247e-16, -6.972214830913979e-17,
    -1.0956792785959172e-17, -1.1536377704878642e-18, -1.3262233450588103e-19,
    -2.6392726012013822e-20, 5.350611193650713e-22, -2.2599778169958913e-21,
    9.561070538924772e-22, -5.24107404170101e-22, 2.497093044490772e-22,
    -1.1501507329743368e-22, 4.905318264797964e-23,
};

// coeffs points into erfinv_series and owns nothing.
struct ErfinvSeries {
  const double* coeffs;
  int used;  // terms up to and including the first one below 2^-54
};

struct ErfinvTable {
  ErfinvSeries series[4];
  ErfinvTable() {
    // Must follow the order and sizes of the groups in erfinv_series; they add up to its 130
    // entries.
    static const int lengths[4] = {39, 27, 38, 26};
    const double cut = 5.551115123125783e-17;  // 2^-54
    const double* p = erfinv_series;
    for (int s = 0; s < 4; ++s) {
      int used = lengths[s];
      for (int k = 0; k < lengths[s]; ++k) {
        if (std::fabs(p[k]) < cut) {
          // Unlike DINITS, this stops at the first single small term and keeps it. In the first
          // series that is the 26th coefficient, so 26 of 39 are used.
          used = k + 1;
          break;
        }
      }
      series[s] = {p, used};
      // Advances by the full length, not by used, or the next series would start among the dropped
      // terms.
      p += lengths[s];
    }
  }
};

const ErfinvTable& erfinv_table() {
  static const ErfinvTable table;  // trimmed once, thread-safe
  return table;
}

// c0 + sum ck Tk(t) by Clenshaw's recurrence.
double chebyshev_full(const ErfinvSeries& s, double t) {
  double b1 = 0, b2 = 0;
  const double twot = 2 * t;
  // Stops before c0, which is added whole in the return.
  for (int k = s.used - 1; k >= 1; --k) {
    const double b0 = s.coeffs[k] + twot * b1 - b2;
    b2 = b1;
    b1 = b0;
  }
  return s.coeffs[0] + t * b1 - b2;
}

}  // namespace

// Uses a direct series in the middle and three tail series scaled by w, relying on erfc_inverse(2
// - a) = -erfc_inverse(a).
double MathUtil::erfc_inverse(double a) {
  if (a == 1) return 0;
  const ErfinvTable& tab = erfinv_table();
  const double c = 1 - a;
  // Maps c * c from [0, 0.64] onto [-1, 1]; the factor c makes the result odd.
  if (std::fabs(c) <= 0.8) return c * chebyshev_full(tab.series[0], 3.125 * c * c - 1);
  // a * (2 - a) equals 1 - c * c but keeps the digits of a tiny a, which c would round away.
  const double w = std::sqrt(-std::log(a * (2 - a)));
  // Catches a below 0, above 2 or NaN. At exactly 0 and 2, w is infinite and the result is plus or
  // minus infinity.
  if (std::isnan(w)) return positive_nan<double>();
  const double small = a < 2 - a ? a : 2 - a;
  double r;
  // Each linear map brings its range of w into [-1, 1]: here w is about 1.011 at 0.2, giving 1,
  // and 2.302 at 0.0025, giving -1.
  if (small >= 0.0025)
    r = w * chebyshev_full(tab.series[1], -1.5488130423732616 * w + 2.565490123147816);
  else if (small >= 5e-16)
    r = w * chebyshev_full(tab.series[2], -0.5594576313298323 * w + 2.2879157162633574);
  else
    r = w * chebyshev_full(tab.series[3], -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
  // The tail series see only the distance to the nearer end, so the sign is restored here: 1.9
  // gives the negative of the result for 0.1.
  return c < 0 ? -r : r;
}
