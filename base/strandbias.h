// Strand-bias statistics of a 2x2 table of read counts: a = reference
// forward, b = reference reverse, c = alternate forward, d = alternate
// reverse.
#pragma once

// How a table whose total exceeds 400 is brought down to about 200 before
// Fisher's test: every cell times 200 / total, then truncated toward zero or
// rounded half away from zero.
enum class FisherScaling { kTruncate, kRoundHalfAway };

// Phred-scaled two-sided p-value of Fisher's exact test (tables as likely as
// the observed one or less, with a relative tolerance of 1e-10); 0 when the
// p-value exceeds 1 or the score is not positive.
double fisher_strand_phred(int a, int b, int c, int d, FisherScaling scaling);

// Symmetric odds ratio with a pseudo-count of 1 in every cell:
// ln(R * min(a1,b1)/max(a1,b1) / (min(c1,d1)/max(c1,d1))),
// R = a1 d1 / (b1 c1) + b1 c1 / (a1 d1).
double symmetric_odds_ratio(int a, int b, int c, int d);
