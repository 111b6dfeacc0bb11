/*
 * Keeps one process-wide argument list behind a mutex; readers get their own copy, empty until one
 * is set.
 */
#include "core/process_args.h"

#include <mutex>

namespace oi {

namespace {
std::mutex args_mutex;
std::vector<std::string> args_value;
}  // namespace

void set_process_args(std::vector<std::string> args) {
    std::lock_guard lock(args_mutex);
    args_value = std::move(args);
}

std::vector<std::string> process_args() {
    std::lock_guard lock(args_mutex);
    return args_value;
}

}  // namespace oi
