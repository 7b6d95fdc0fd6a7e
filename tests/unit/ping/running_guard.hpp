// Sets RUNNING for a scripted run and restores it afterwards.
#pragma once

#include "common/signal.hpp"

namespace probekit::test_support {

// Sets RUNNING for a run and restores what it was afterwards.
class RunningGuard {
public:
    RunningGuard() : saved_(common::signal::RUNNING().load()) { common::signal::RUNNING().store(true); }
    ~RunningGuard() { common::signal::RUNNING().store(saved_); }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;

private:
    bool saved_;
};

}  // namespace probekit::test_support
