# Labels, locks and costs of the GoogleTest tests by name. CTest reads this file after the lists
# that GoogleTest gave for unit_tests, integration_tests and e2e_tests (gtest_discover_tests keeps
# each in <executable>_TESTS), so a test added to an existing suite is labelled by its suite name.
# Every test keeps the label of its level (unit, integration, e2e); these add to it:
#
#   threads   code that runs on several threads: ThreadSanitizer runs this label (and recovery)
#   recovery  the walks that cut an install at every step (the sanitizer builds take a sample)
#
# (The gui tests are labelled where tests/CMakeLists.txt adds them.)
# The names are regular expressions matched against "Suite.Test".

set(oi_threads_tests
    # channels, tasks, stoppable threads, the pool, the event queue and the shell core's calls from other threads
    "^Channel\\." "^Task\\." "^StoppableThread\\." "^RunBounded\\." "^EventQueue\\." "^ProgressLimiter\\."
    "^ShellCore\\.ACommandEndingOnItsOwnThread" "^ShellCore\\.HostCallsFromOtherThreads"
    # a child process's two pipes are read at once; log lines written from several threads
    "^Process\\.LargeOutputOnBothStreams" "^LogTest\\.ConcurrentWriters"
    # downloads, their resume records and the prefix hasher
    "^DownloadFile\\." "^RealServer\\." "^Resume\\." "^DownloadRecord\\." "^PrefixHasher\\."
    # the HTTP client, its proxies and the connection cap
    "^HttpClient\\." "^ConnectionCap\\." "^ProxyRules\\."
    # acquisitions and the feed cache they share, the bug report's configuration task
    "^Acquisition\\." "^AcquisitionTime\\." "^AlternateComponent\\." "^ReportConfigTask\\." "^ReportSend\\."
    # the install run, in process and as the real installer
    "^InstallCommand\\." "^InstallRun\\." "^Headless\\.InstallsTheProduct$"
    "^Unlucky\\.AnInterruptedDownload" "^SystemProxy\\.InstallsThroughWhatTheSettingsSay$"
    # two installers at once, the large feed
    "^Headless\\.TwoInstallersAtOnce" "^Leftovers\\." "^LargeFeed\\.")

set(oi_recovery_tests "^Recovery/")

# Costs in seconds of the default build, so a parallel run starts the long tests first (a fresh
# clone has no timings of an earlier run for CTest to go by). Tests not named here cost 1.
set(oi_test_costs
    "^Recovery/=20" "^LargeFeed\\.=30" "^Unlucky\\.EveryFailedInstall=12" "^SystemProxy\\.APacServer=11"
    "^Headless\\.InstallsTheProduct$=10" "^Unlucky\\.AKilledInstaller=10" "^SystemProxy\\.InstallsThrough=20"
    "^Unlucky\\.AnInterruptedDownload=4" "^SignedFeed\\.OnlyAFeedSigned=4" "^SystemProxy\\.AHostilePac=25")

# Tests that let a port go and take it again later: a server program started on a port picked by
# free_loopback_port() (free when picked, taken only when the program binds it), a server opened
# twice on one port. Two of them at once could pick the same port.
set(oi_picked_port_tests "^RealServer\\." "^SystemProxy\\." "^FixtureServer\\.AFixedPort" "^SquidCache\\.")

function(oi_any_match name out)
  set(found FALSE)
  foreach(pattern IN LISTS ARGN)
    if(name MATCHES "${pattern}")
      set(found TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

foreach(level unit integration e2e)
  foreach(test IN LISTS ${level}_tests_TESTS)
    set(labels ${level})
    oi_any_match("${test}" threads ${oi_threads_tests})
    if(threads)
      list(APPEND labels threads)
    endif()
    oi_any_match("${test}" recovery ${oi_recovery_tests})
    if(recovery)
      list(APPEND labels recovery)
    endif()
    set(cost 1)
    foreach(entry IN LISTS oi_test_costs)
      # (Kept before the match below, which sets CMAKE_MATCH_<n> anew.)
      string(REGEX MATCH "^(.*)=([0-9]+)$" pair "${entry}")
      set(pattern "${CMAKE_MATCH_1}")
      set(seconds "${CMAKE_MATCH_2}")
      if(test MATCHES "${pattern}")
        set(cost ${seconds})
        break()
      endif()
    endforeach()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}" COST ${cost})
    oi_any_match("${test}" picked_port ${oi_picked_port_tests})
    if(picked_port)
      set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK picked_port)
    endif()
  endforeach()
endforeach()
