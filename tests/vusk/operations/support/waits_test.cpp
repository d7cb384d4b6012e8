// The pod waits and their diagnosis, against the stand-in on a fast clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/vusk/operations/support/helpers.h"

namespace {

using kubetest::Obj;
using supporttest::J;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kHint = "\nFor more details, run: kubectl describe pod vusk-support -n ns";

// The collector pod as the built-in manifest makes it: ready once the ready file is there.
json::Value CollectorPod() {
  return Obj("Pod", "ns", "vusk-support",
             {{"spec", J(R"({"containers":[{"name":"c","image":"i","readinessProbe":{"exec":{"command":
                 ["bash","-c","test -s /data/vusk-support-bundle-ready"]}}}]})")}});
}

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns"), CollectorPod()});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    client_ = supporttest::ClientFor(*server_, "ns", out_);
    ASSERT_NE(client_, nullptr);
    client_->SetClock(&clock_);
  }
  // Overlays the pod's status (and metadata) as the cluster would report it.
  void PodStatus(const std::string& overlay) {
    server_->Control(J((R"({"pods": {"ns/vusk-support": )" + overlay + "}}").c_str()));
  }
  size_t Polls() {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r == "GET /api/v1/namespaces/ns/pods/vusk-support";
    return n;
  }
  // Runs `then` on a thread of its own once the pod has been asked for `n`
  // more times from now: the polls, not the time they take on a busy machine,
  // decide what the wait has seen. The answer to the n-th poll may already
  // show the change; the ones before it do not.
  std::thread AfterPolls(size_t n, std::function<void()> then) {
    size_t target = Polls() + n;
    return std::thread([this, target, then = std::move(then)] {
      while (!waited_ && Polls() < target) std::this_thread::sleep_for(1ms);
      if (!waited_) then();
    });
  }
  // Ends the thread of AfterPolls, also when the wait ended before its polls.
  void Join(std::thread& t) {
    waited_ = true;
    t.join();
    waited_ = false;
  }

  vusk::support::ScaledClock clock_{100};
  base::Context ctx_;
  std::ostringstream out_;
  std::unique_ptr<kubetest::Standin> server_;
  std::unique_ptr<vusk::support::K8sClient> client_;
  std::atomic<bool> waited_{false};
};

TEST_F(WaitsTest, DiagnosesFailedAndUnschedulablePods) {
  struct Case {
    const char* name;
    const char* status;
    std::string error;  // empty: no failure
  } cases[] = {
      {"failed with every detail",
       R"({"phase":"Failed","reason":"Evicted","message":"low on memory","containerStatuses":[
           {"name":"a","state":{"waiting":{"reason":"CrashLoopBackOff","message":"back-off"},
                                "terminated":{"exitCode":137,"message":"killed"}}},
           {"name":"b","state":{"waiting":{"reason":"ImagePullBackOff"}}},
           {"name":"c","state":{"terminated":{"exitCode":0,"message":"fine"}}},
           {"name":"d","state":{"waiting":{"message":"no reason"}}}]})",
       "pod failed to start: reason: Evicted; message: low on memory; container a waiting: CrashLoopBackOff - "
       "back-off; container a terminated: exit code 137 - killed; container b waiting: ImagePullBackOff - " +
           kHint},
      {"failed without details",
       R"({"phase":"Failed","containerStatuses":[{"name":"c","state":{"terminated":{"exitCode":0}}}]})",
       "pod failed to start" + kHint},
      {"unschedulable", R"({"phase":"Pending","conditions":[{"type":"PodScheduled","status":"True"},
           {"type":"PodScheduled","status":"False","reason":"Unschedulable","message":"0/3 nodes are available"}]})",
       "pod scheduling failed: Unschedulable - 0/3 nodes are available" + kHint},
      {"unschedulable without message",
       R"({"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]})",
       "pod scheduling failed: Unschedulable" + kHint},
      {"pending and scheduled", R"({"phase":"Pending","conditions":[{"type":"PodScheduled","status":"True"}]})", ""},
      {"phase compared exactly", R"({"phase":"failed"})", ""},
      {"running", R"({"phase":"Running"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Pod pod(J((std::string(R"({"metadata":{"name":"vusk-support"},"status":)") + c.status + "}").c_str()));
    auto r = client_->checkPodFailure(pod, "vusk-support");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(WaitsTest, RunningWaitEndsOnRunningOrAFailure) {
  PodStatus(R"({"status":{"phase":"Running"}})");
  ASSERT_TRUE(client_->waitForPodRunning(ctx_, "vusk-support", 300s).has_value());
  EXPECT_EQ(out_.str(), "\n");  // the first poll ends the wait and its line
  EXPECT_EQ(Polls(), 1u);

  out_.str("");
  PodStatus(R"({"status":{"phase":"Failed","reason":"Error"}})");
  auto failed = client_->waitForPodRunning(ctx_, "vusk-support", 300s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "pod failed to start: reason: Error" + kHint);
  EXPECT_EQ(out_.str(), "");

  // Not visible at first: dots, then the pod runs.
  out_.str("");
  server_->Control(
      J(R"({"hide": ["ns/vusk-support"], "pods": {"ns/vusk-support": {"status": {"phase": "Running"}}}})"));
  std::thread show = AfterPolls(2, [&] { PodStatus(R"({"status":{"phase":"Running"}})"); });
  auto shown = client_->waitForPodRunning(ctx_, "vusk-support", 300s);
  Join(show);
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  EXPECT_THAT(out_.str(), ::testing::MatchesRegex("\\.+\n"));
}

TEST_F(WaitsTest, RunningWaitTimesOutWhileThePodDoesNotRun) {
  // Pending with its image still pulling, or Succeeded before the wait saw it
  // running: both run into the deadline.
  for (const char* status : {R"({"status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"True"}]}})",
                             R"({"status":{"phase":"Succeeded"}})"}) {
    SCOPED_TRACE(status);
    PodStatus(status);
    out_.str("");
    auto start = clock_.Now();
    auto r = client_->waitForPodRunning(ctx_, "vusk-support", 300s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "timeout waiting for pod to be running (timeout: 5m0s)");
    EXPECT_GE(clock_.Now() - start, 300s);
    EXPECT_THAT(out_.str(), ::testing::MatchesRegex("\\.+"));  // no line end after a failure
  }
}

TEST_F(WaitsTest, RunningWaitStopsOnApiFailuresAndTheContext) {
  server_->Control(J(R"({"down": true})"));
  auto down = client_->waitForPodRunning(ctx_, "vusk-support", 300s);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(), ::testing::StartsWith("failed to get pod: "));
  EXPECT_THAT(down.error().Message(), HasSubstr("unable to handle the request"));

  server_->Control(J("{}"));
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(client_->waitForPodRunning(cancelled, "vusk-support", 300s).error().Message(), "context canceled");
  auto [limited, release] = clock_.WithTimeout(ctx_, 5s);
  auto timed_out = client_->waitForPodRunning(limited, "vusk-support", 300s);
  release();
  EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(timed_out.error()));
}

TEST_F(WaitsTest, ReadyWaitFollowsTheReadinessProbe) {
  PodStatus(R"({"status":{"phase":"Running"}})");
  std::thread collector = AfterPolls(
      3, [&] { server_->PodFile("ns", "vusk-support", "/data/vusk-support-bundle-ready", "/data/b.tgz\n"); });
  auto ready = client_->waitForPodReady(ctx_, "vusk-support");
  Join(collector);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_THAT(out_.str(), ::testing::MatchesRegex("\\.+\n"));
}

TEST_F(WaitsTest, ReadyWaitDecisions) {
  struct Case {
    const char* name;
    const char* control;
    std::string error;  // empty: ready
    size_t polls;
  } cases[] = {
      {"succeeded", R"({"pods":{"ns/vusk-support":{"status":{"phase":"Succeeded"}}}})", "", 1},
      {"ready condition first match decides",
       R"({"pods":{"ns/vusk-support":{"status":{"phase":"Pending","conditions":[{"type":"Ready","status":"True"},{"type":"Ready","status":"False"}]}}}})",
       "", 1},
      {"deleted", R"({"hide":["ns/vusk-support"]})", "pod was deleted while waiting for it to be ready", 1},
      {"terminating",
       R"({"pods":{"ns/vusk-support":{"status":{"phase":"Succeeded"},"metadata":{"deletionTimestamp":"2026-01-01T00:00:00Z"}}}})",
       "pod is being deleted (terminating)", 1},
      {"failed", R"({"pods":{"ns/vusk-support":{"status":{"phase":"Failed","message":"OOM"}}}})",
       "pod failed to start: message: OOM" + kHint, 1},
      {"unschedulable",
       R"({"pods":{"ns/vusk-support":{"status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}}}})",
       "pod scheduling failed: Unschedulable" + kHint, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Control(J(c.control));
    out_.str("");
    size_t before = Polls();
    auto r = client_->waitForPodReady(ctx_, "vusk-support");
    EXPECT_EQ(Polls() - before, c.polls);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(out_.str(), "\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(out_.str(), "");
    }
  }
}

TEST_F(WaitsTest, ReadyWaitRidesOutApiFailuresUntilTheContextEnds) {
  // An unready pod, then an unreachable server: dots all along, and the end of
  // the context reads as a timeout whatever ended it (a cancellation, the
  // deadline, a context ended before the wait).
  PodStatus(R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"False"}]}})");
  // The outage begins after two polls; two more (at least) meet it before
  // the context ends.
  auto [stopped, stop] = base::WithCancel(ctx_);
  std::thread outage = AfterPolls(2, [&] { server_->Control(J(R"({"down": true})")); });
  std::thread end = AfterPolls(5, [stop = stop] { stop(); });
  auto r = client_->waitForPodReady(stopped, "vusk-support");
  Join(outage);
  Join(end);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timeout waiting for pod to be ready");
  EXPECT_THAT(out_.str(), ::testing::MatchesRegex("\\.{4,}"));

  auto [limited, release] = clock_.WithTimeout(ctx_, 60s);
  auto timed_out = client_->waitForPodReady(limited, "vusk-support");
  release();
  EXPECT_EQ(timed_out.error().Message(), "timeout waiting for pod to be ready");

  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(client_->waitForPodReady(cancelled, "vusk-support").error().Message(),
            "timeout waiting for pod to be ready");
}

}  // namespace
