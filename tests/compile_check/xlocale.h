// The locale-taking C calls a Mac's <xlocale.h> declares (with the SDK's signatures), which
// libc++'s headers use on Apple targets; glibc has some of them only as GNU extensions, others not.
#pragma once

#include <locale.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

extern "C" {

size_t ___mb_cur_max_l(locale_t);
#define MB_CUR_MAX_L(x) (___mb_cur_max_l(x))
wint_t btowc_l(int, locale_t);
int wctob_l(wint_t, locale_t);
size_t wcsnrtombs_l(char* __restrict, const wchar_t** __restrict, size_t, size_t, mbstate_t* __restrict, locale_t);
size_t wcrtomb_l(char* __restrict, wchar_t, mbstate_t* __restrict, locale_t);
size_t mbsnrtowcs_l(wchar_t* __restrict, const char** __restrict, size_t, size_t, mbstate_t* __restrict, locale_t);
size_t mbrtowc_l(wchar_t* __restrict, const char* __restrict, size_t, mbstate_t* __restrict, locale_t);
int mbtowc_l(wchar_t* __restrict, const char* __restrict, size_t, locale_t);
size_t mbrlen_l(const char* __restrict, size_t, mbstate_t* __restrict, locale_t);
struct lconv* localeconv_l(locale_t);
size_t mbsrtowcs_l(wchar_t* __restrict, const char** __restrict, size_t, mbstate_t* __restrict, locale_t);
int snprintf_l(char* __restrict, size_t, locale_t, const char* __restrict, ...);
int asprintf_l(char** __restrict, locale_t, const char* __restrict, ...);
int sscanf_l(const char* __restrict, locale_t, const char* __restrict, ...);
long long strtoll_l(const char* __restrict, char** __restrict, int, locale_t);
unsigned long long strtoull_l(const char* __restrict, char** __restrict, int, locale_t);
long double strtold_l(const char* __restrict, char** __restrict, locale_t);
double strtod_l(const char* __restrict, char** __restrict, locale_t);
float strtof_l(const char* __restrict, char** __restrict, locale_t);

}  // extern "C"
