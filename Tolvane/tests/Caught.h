#pragma once
// The TolvaneException that a statement throws, for checking its fields.
#include <gtest/gtest.h>

#include "Tolvane/TolvaneException.h"

namespace tolvane_tests {

template <class F>
TolvaneLib::TolvaneException Caught(F statement) {
    try {
        statement();
    } catch (const TolvaneLib::TolvaneException& e) {
        return e;
    }
    ADD_FAILURE() << "no TolvaneException was thrown";
    return TolvaneLib::TolvaneException(0, L"nothing thrown", 0);
}

}  // namespace tolvane_tests
