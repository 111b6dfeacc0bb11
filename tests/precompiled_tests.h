// Compiled once per build and put in front of every test file (OI_PRECOMPILED_HEADERS): the
// libraries' set and the test frameworks, which most test files include and which take longer to
// read than most tests take to compile.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "precompiled.h"  // the libraries' set, src/precompiled.h
