#pragma once

// One Qt application object for a test executable, made before the first test and destroyed
// after the last (before the process's exit handlers, which Qt's objects must not outlive).
// Widget tests use the offscreen platform: they need no display.
//
//   KAVLO_QT_TEST_APPLICATION(QApplication);

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

#include <memory>

namespace kavlo::apps::qttest {

template <class App>
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<App>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<App> app_;
};

}  // namespace kavlo::apps::qttest

#define KAVLO_QT_TEST_APPLICATION(App)                                             \
    [[maybe_unused]] static ::testing::Environment* const kavloQtTestEnvironment = \
        ::testing::AddGlobalTestEnvironment(new ::kavlo::apps::qttest::QtApplicationEnvironment<App>())
