/*
 * Checks the logger by writing into an anonymous temporary file and reading it back line by line.
 * One test runs eight threads of 200 prints each and requires every line to come out whole, with
 * the prefix and a microsecond timestamp. A message that already ends in a newline must get no
 * second one. The other test checks that a logger stored in a context is found again, including
 * through a WithoutCancel context. It also checks how the two level adapters turn levels into text
 * at a given verbosity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "amt/logging/logger.h"

namespace amt::logging {
namespace {

// Lines written to a temporary file by one logger.
struct Captured {
  // tmpfile gives an unnamed file that is deleted on close, so fclose is all the cleanup needed.
  std::FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  // Flushes before rewinding so buffered writes are in the file. Each returned line keeps its
  // newline, which the tests match, and a line longer than the buffer comes back as several
  // entries.
  std::vector<std::string> Lines() {
    std::fflush(f);
    std::rewind(f);
    std::vector<std::string> out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) out.emplace_back(buf);
    return out;
  }
};

TEST(LoggerTest, LinesWholeUnderConcurrency) {
  Captured cap;
  auto logger = std::make_shared<Logger>("pull-cmd: ", cap.f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->Print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  logger->Print("ends with its own newline\n");
  auto lines = cap.Lines();
  // 8 threads times 200 lines, plus the final message; a torn or merged line would change this
  // count.
  ASSERT_EQ(lines.size(), 8u * 200 + 1);
  const RE2 line(
      R"(pull-cmd: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (thread \d line \d+|ends with its own newline)\n)");
  for (const auto& l : lines) EXPECT_TRUE(RE2::FullMatch(l, line)) << l;
}

TEST(LoggerTest, ContextAndAdapters) {
  Captured cap;
  auto logger = std::make_shared<Logger>("push-cmd: ", cap.f);
  base::Context ctx = ContextWithLogger(base::Context(), logger);
  EXPECT_EQ(LoggerFromContext(ctx), logger);
  EXPECT_EQ(LoggerFromContext(base::WithoutCancel(ctx)), logger);
  LoggerFromContext(base::Context())->Print("dropped");  // no logger: discarded

  basicBundleLogger b(logger, 2);
  basicImageSetLogger i(logger, 2);
  for (bundle::Logger* l : {static_cast<bundle::Logger*>(&b), static_cast<bundle::Logger*>(&i)}) {
    l->Log(bundle::LogLevel::kTrace, "t");
    l->Log(bundle::LogLevel::kDebug, "d");
    l->Log(bundle::LogLevel::kInfo, "i");
    l->Log(bundle::LogLevel::kWarn, "w");
    l->Log(bundle::LogLevel::kError, "e");
  }
  basicBundleLogger verbose(logger, 0);
  verbose.Log(bundle::LogLevel::kTrace, "t");
  verbose.Log(bundle::LogLevel::kDebug, "d");
  std::vector<std::string> texts;
  for (const auto& l : cap.Lines())
    texts.push_back(l.substr(std::string("push-cmd: 2026/01/01 00:00:00.000000 ").size()));
  // The first three entries come from b at verbosity 2, which drops trace and debug and prints
  // info unlabelled. The next three come from i, which labels info. The last two come from verbose
  // at 0, which lets trace and debug through. The context-less "dropped" message never appears.
  EXPECT_THAT(texts, ::testing::ElementsAre("i\n", "WARN: w\n", "ERROR: e\n", "INFO: i\n", "WARN: w\n", "ERROR: e\n",
                                            "TRACE: t\n", "DEBUG: d\n"));
}

}  // namespace
}  // namespace amt::logging
