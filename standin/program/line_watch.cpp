/*
 * Keeps one serial line open for the poll loop, where a null master means that the line is lost.
 * check drops a master that reports a loss, and wait_until_back makes a new one from the same
 * settings.
 */
#include "standin/program/line_watch.h"

#include <iostream>

#include "standin/program/stop_signals.h"

namespace kestrune_host {
namespace {

constexpr std::chrono::milliseconds kRetryPeriod{1000};

}  // namespace

SupervisedLine::SupervisedLine(const standin::SerialSettings& settings)
    : settings_(settings), master_(std::make_unique<standin::ModbusMaster>(settings)) {}

void SupervisedLine::check() {
    if (master_ == nullptr || !master_->lost()) return;
    std::cout << "line " << settings_.device << " lost (" << master_->lost_reason()
              << "); reopening it once a second" << std::endl;
    // Comes after the message, which still needs the master's reason.
    master_.reset();
    lost_at_ = Clock::now();
}

bool SupervisedLine::wait_until_back() {
    // The first attempt is timed from the loss: if 300 ms have passed since, about 700 ms are
    // waited.
    auto next_try = lost_at_ + kRetryPeriod;
    while (master_ == nullptr) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_try - Clock::now());
        // An overdue attempt passes 0, so a stop signal is still noticed.
        if (!wait_or_stop(left.count() > 0 ? static_cast<int>(left.count()) : 0)) return false;
        next_try = Clock::now() + kRetryPeriod;
        try {
            master_ = std::make_unique<standin::ModbusMaster>(settings_);
        } catch (const standin::LineError&) {
            // Still gone; it was reported when it went.
        }
    }
    const auto gone = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lost_at_);
    std::cout << "line " << settings_.device << " back after " << gone.count()
              << " s; polling resumes" << std::endl;
    return true;
}

}  // namespace kestrune_host
