// Compiled once per build and put in front of every file of our libraries (OI_PRECOMPILED_HEADERS):
// the standard headers most files include, fmt's core and nlohmann/json, which take longer to
// read than most of our files take to compile. No file of ours includes this one; each still
// includes what it uses, which the macOS compile check (no precompiled headers) holds it to.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
