#pragma once
// A temporary installation with captured logs and a one-line mount table: what the module object
// needs to start in-process without touching the host's own files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/TempInstall.h"

namespace FrameTest {

class FrameFixture : public ::testing::Test {
protected:
    FrameFixture() : capture(8, install.LogDir()) {
        tree.AddFile("mounts", "proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\n");
        tree.Apply();
    }

    // The texts logged from one source file, in order.
    std::vector<std::string> TextsFrom(const std::string& file) const {
        std::vector<std::string> texts;
        for (const TestSupport::LogRecord& record : capture.Records()) {
            if (record.file == file) {
                texts.push_back(record.text);
            }
        }
        return texts;
    }

    TestSupport::TempInstall install;
    TestSupport::LogCapture capture;
    TestSupport::FakeProcTree tree;
};

}  // namespace FrameTest
