// Whether this test program is built with AddressSanitizer, and with it
// LeakSanitizer (the sanitizer tree of make test).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PELMORIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMORIX_TEST_ASAN 1
#endif
#endif
#ifndef PELMORIX_TEST_ASAN
#define PELMORIX_TEST_ASAN 0
#endif
