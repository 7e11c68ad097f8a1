// A port to a scripted scale on a clock of its own, for the tests of the
// exchange's timing rules: each request the exchange sends takes the next
// answer of the script, a list of byte runs that arrive at given times after
// it. Waiting moves the clock, so a test of a 530 ms late reply takes no
// time and gives the same result on every machine.
#pragma once
#include "serial/port.h"
#include <map>
#include <string>
#include <vector>

namespace serialtest {

// Bytes that arrive afterMs after the request that brought them.
struct Arrival {
    uint32_t afterMs;
    std::string bytes;
};
// The scale's answer to one request: what comes, and when.
using Answer = std::vector<Arrival>;

class ScriptedPort : public serialdev::Port {
public:
    explicit ScriptedPort(std::vector<Answer> answers) : m_answers(std::move(answers)) {}

    uint64_t Now() override { return m_now; }
    bool IsOpen() const override { return true; }

    serialdev::Io Send(const std::string& bytes, std::string*) override {
        m_sent.push_back(bytes);
        if (m_next < m_answers.size()) {
            for (const Arrival& a : m_answers[m_next]) m_arrivals.emplace(m_now + a.afterMs, a.bytes);
        }
        ++m_next;
        return serialdev::Io::Data;
    }

    serialdev::Io Receive(uint64_t deadline, std::string* got, std::string*) override {
        if (m_arrivals.empty() || m_arrivals.begin()->first > deadline) {
            if (deadline > m_now) m_now = deadline;
            return serialdev::Io::Timeout;
        }
        const auto first = m_arrivals.begin();
        if (first->first > m_now) m_now = first->first;
        *got += first->second;
        m_arrivals.erase(first);
        return serialdev::Io::Data;
    }

    void TakeQueued(std::string* got) override {
        while (!m_arrivals.empty() && m_arrivals.begin()->first <= m_now) {
            *got += m_arrivals.begin()->second;
            m_arrivals.erase(m_arrivals.begin());
        }
    }

    // Bytes that arrive at a time of the clock, whatever was asked.
    void ArriveAt(uint64_t at, const std::string& bytes) { m_arrivals.emplace(at, bytes); }
    void Advance(uint64_t ms) { m_now += ms; }
    const std::vector<std::string>& sent() const { return m_sent; }

private:
    std::vector<Answer> m_answers;
    std::size_t m_next = 0;
    std::multimap<uint64_t, std::string> m_arrivals;
    std::vector<std::string> m_sent;
    uint64_t m_now = 0;
};

}  // namespace serialtest
