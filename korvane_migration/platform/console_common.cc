#include <utility>

#include "korvane_migration/platform/console.h"

namespace korvane::platform {

namespace {

thread_local ConsoleCapture* active_capture = nullptr;

}  // namespace

ConsoleCapture::ConsoleCapture() : outer_(active_capture) { active_capture = this; }

ConsoleCapture::~ConsoleCapture() { active_capture = outer_; }

std::string ConsoleCapture::take() { return std::exchange(text_, std::string()); }

bool console_capture_collect(std::string_view text) {
    if (active_capture == nullptr) return false;
    active_capture->text_ += text;
    return true;
}

}  // namespace korvane::platform
