// The PASS and FAIL lines of the Windows test programs, which the Python
// tests read back.
#ifndef PELORIN_TESTS_WINDOWS_CHECK_LINE_H
#define PELORIN_TESTS_WINDOWS_CHECK_LINE_H

#include <cstdio>
#include <string>

// Prints "PASS what" or "FAIL what" and returns ok.
inline bool check_line(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
    return ok;
}

#endif
