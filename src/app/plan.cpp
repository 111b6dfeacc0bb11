/*
 * Gathers a run's settings into one InstallPlan; only the feed location also looks at the
 * arguments, the rest comes from the environment.
 */
#include "app/plan.h"

#include "core/hosts.h"
#include "core/strings.h"
#include "feed/retrieval.h"

namespace oi::app {

InstallPlan resolve_plan(const std::vector<std::string>& args, const Environment& env) {
    InstallPlan plan;
    plan.feed_url = feed::get_feed_url_from_env(args, env);
    plan.config_url = hosts::config_url(env);
    plan.report_url = hosts::report_url(env);
    plan.feed_public_key = hosts::feed_public_key(env);
    // A value that is not valid UTF-8 is ignored, leaving trace_url empty.
    if (auto trace = env("TRACE_URL"); trace && is_valid_utf8(*trace)) plan.trace_url = std::move(*trace);
    plan.proxies = net::proxy_variables(env);
    return plan;
}

}  // namespace oi::app
