// Running copies of the application, which only AppKit knows of. Linux builds compile it (without
// linking it) against GNUstep's AppKit. Written for ARC.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/platform.h"

namespace oi::platform {

namespace {

NSString* ns_path(const std::filesystem::path& path) {
    NSString* made = [[NSString alloc] initWithBytes:path.native().data()
                                              length:path.native().size()
                                            encoding:NSUTF8StringEncoding];
    return made != nil ? made : @"";
}

// Two ways of naming one folder (a symbolic link on the way, /private before /var) are one.
NSString* resolved(NSURL* url) { return url.URLByResolvingSymlinksInPath.path; }

// NSRunningApplication updates isTerminated only as the main run loop turns, which it does not
// while the headless installer runs, and this may be asked from another thread: the process table
// says it at once. EPERM is a process that exists and belongs to someone else.
bool ended(NSRunningApplication* app) {
    if (app.terminated) return true;
    return ::kill(app.processIdentifier, 0) != 0 && errno == ESRCH;
}

std::string name_of(NSRunningApplication* app) {
    const char* name = app.localizedName != nil ? app.localizedName.UTF8String : nullptr;
    return (name != nullptr ? std::string(name) : std::string("the application")) + " (pid " +
           std::to_string(app.processIdentifier) + ")";
}

}  // namespace

bool quit_running_app(const std::filesystem::path& bundle, std::chrono::milliseconds limit) {
    @autoreleasepool {
        NSString* wanted = resolved([NSURL fileURLWithPath:ns_path(bundle) isDirectory:YES]);
        std::vector<NSRunningApplication*> running;
        for (NSRunningApplication* app in [NSWorkspace sharedWorkspace].runningApplications) {
            NSURL* url = app.bundleURL;
            if (url != nil && !ended(app) && [resolved(url) isEqualToString:wanted]) running.push_back(app);
        }
        if (running.empty()) return true;
        // Asked as the user would ask it, so it may save its work first; never forced, which could
        // lose that work.
        for (NSRunningApplication* app : running) {
            if ([app terminate])
                log::app().info("asked {} to quit before it is replaced", name_of(app));
            else
                log::app().warn("cannot ask {} to quit before it is replaced", name_of(app));
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::erase_if(running, [](NSRunningApplication* app) {
                if (!ended(app)) return false;
                log::app().info("{} has quit", name_of(app));
                return true;
            });
            if (running.empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (NSRunningApplication* app : running)
            log::app().warn("{} is still running after {} ms", name_of(app), limit.count());
        return false;
    }
}

bool screen_reader_running() {
    @autoreleasepool {
        return [NSWorkspace sharedWorkspace].isVoiceOverEnabled;
    }
}

}  // namespace oi::platform
