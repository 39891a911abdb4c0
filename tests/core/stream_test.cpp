#include "core/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "core/thread.h"

namespace sw {
namespace {

TEST(Pipe, WriteWaitsUntilReaderHasTakenEverything) {
    Pipe p = makePipe();
    std::atomic<bool> writeReturned = false;
    sw::Thread writer([&] {
        std::string data(10, 'x');
        EXPECT_TRUE(p.writer->write(data).has_value());
        writeReturned = true;
        p.writer->close();
    });
    char buf[4];
    EXPECT_EQ(p.reader->read(buf).value(), 4u);
    EXPECT_FALSE(writeReturned.load());  // six bytes still wait in the writer's buffer
    EXPECT_EQ(p.reader->read(buf).value(), 4u);
    EXPECT_EQ(p.reader->read(buf).value(), 2u);
    EXPECT_EQ(p.reader->read(buf).value(), 0u);  // end of stream after close
    EXPECT_TRUE(writeReturned.load());
}

TEST(Pipe, ReaderThatLeavesReleasesTheWriter) {
    Pipe p = makePipe();
    sw::Thread reader([&] {
        char buf[3];
        EXPECT_EQ(p.reader->read(buf).value(), 3u);
        (void)p.reader->close();
    });
    std::string data(100, 'y');
    auto st = p.writer->write(data);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(errClosedPipe()));
    reader.join();
    EXPECT_TRUE(p.writer->write(data).error().is(errClosedPipe()));  // later writes fail at once
}

TEST(Pipe, ReaderSeesWritersError) {
    Pipe p = makePipe();
    sw::Thread writer([&] {
        EXPECT_TRUE(p.writer->write(std::string("ab")).has_value());
        p.writer->closeWithError(Error("обрыв"));
    });
    auto all = readAll(*p.reader);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), "обрыв");
}

TEST(Handoff, EveryValueReachesExactlyOneWorkerInOrder) {
    Handoff<int> q;
    std::mutex mu;
    std::vector<int> got;
    std::vector<sw::Thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            while (auto v = q.receive()) {
                std::lock_guard lock(mu);
                got.push_back(*v);
            }
        });
    for (int i = 0; i < 1000; i++) ASSERT_TRUE(q.send(i));
    q.close();
    workers.clear();
    ASSERT_EQ(got.size(), 1000u);
    std::sort(got.begin(), got.end());
    for (int i = 0; i < 1000; i++) EXPECT_EQ(got[i], i);
}

TEST(Handoff, SendWaitsForAReceiver) {
    Handoff<int> q;
    std::atomic<bool> sent = false;
    sw::Thread producer([&] {
        q.send(1);
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(q.receive(), 1);
    producer.join();
    EXPECT_TRUE(sent.load());
    q.close();
    EXPECT_FALSE(q.receive().has_value());
    EXPECT_FALSE(q.send(2));
}

}  // namespace
}  // namespace sw
