// A recording stand-in for DllPelvane's three functions, for the form tests: every call is
// logged in order, results are scripted, and an opening or a send can be made to throw.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

struct FakeDllPelvane {
    // "Open", "Send <mask>" and "Close", in the order of the calls; tests add their own
    // entries to place other events among them.
    QStringList Calls;
    bool OpenResult = true;
    // Results of the next sends, in order; once used up, sends succeed.
    std::deque<bool> SendResults;
    // When not empty, the next opening or send throws a std::runtime_error with this text,
    // once.
    QString ThrowOnOpen;
    QString ThrowOnSend;
    // When set, runs inside each opening, on the thread that opens, before it returns.
    std::function<void()> DuringOpen;

    void Reset() { *this = FakeDllPelvane(); }
};

// The one fake the three functions record into.
extern FakeDllPelvane Fake;
