// PosInitialize and PosOpen: the attribute lists as the log decodes them,
// the handle, and the failures of a wrong call sequence or list.
#include "devicecontrol/controltest.h"

using namespace controltest;

namespace {
// Takes a control through Initialize, Open, Close and Term, and compares results, error numbers
// and log entries with the lists that were passed. The order matters: Open and Term fail until
// Initialize has succeeded. The control keeps using the caller's initialize list after the call,
// so that list must stay alive and unchanged. Handles and the error number belong to one control
// instance and aren't shared with others.
class Open : public SimTest {};

// Compares a logged list with the one passed in, by position, name and value. The size check comes
// first because the loop indexes the logged entries by the caller's count. A failed ASSERT leaves
// just this helper, and the calling test goes on.
void expect_attrs(const simclient::LogEntry& e, AttributeList& list) {
    ASSERT_EQ(e.attributes.size(), static_cast<std::size_t>(list.count()));
    for (long i = 0; i < list.count(); ++i) {
        SCOPED_TRACE(PosAttributeName(list.data()[i]));
        EXPECT_EQ(e.attributes[i].name, PosAttributeName(list.data()[i]));
        EXPECT_EQ(e.attributes[i].value, list.data()[i].value);
    }
}

TEST_F(Open, InitializeAndOpenAreLoggedWithTheirDecodedLists) {
    // Two different, recognisable numbers for queue and window, so that swapped attributes would
    // be noticed in the log.
    OpenDevice d(kScaleA, 0x00ABCDEF, 0x00012345);
    ASSERT_GT(d.handle, 0);

    auto inits = Log("PosInitialize");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_GE(inits[0].result, 0);
    EXPECT_EQ(inits[0].length, 6);
    // The log shows the address of the caller's own array, so the list is passed by pointer.
    EXPECT_EQ(inits[0].buffer, reinterpret_cast<uintptr_t>(d.init.data()));
    expect_attrs(inits[0], d.init);
    EXPECT_EQ(inits[0].Find("queueHandle")->value, 0x00ABCDEFu);
    EXPECT_EQ(inits[0].Find("oposType")->value, 9000u);

    auto opens = Log("PosOpen");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].result, d.handle);
    EXPECT_EQ(opens[0].handle, d.handle);
    EXPECT_EQ(opens[0].name, "OrvoOposScaleSO");
    EXPECT_EQ(opens[0].second, "PosScale");
    EXPECT_EQ(opens[0].length, 7);
    EXPECT_EQ(opens[0].buffer, reinterpret_cast<uintptr_t>(d.open.data()));
    expect_attrs(opens[0], d.open);
    EXPECT_EQ(opens[0].Find("weightMode")->value, 1u);
    // initList is 1 while the list from Initialize still reads as it did then, and 0 once it has
    // changed.
    EXPECT_EQ(opens[0].initList, 1) << "the initialize list is read again at open";
    EXPECT_EQ(opens[0].error, 0);

    simclient::DeviceStatus s;
    ASSERT_TRUE(simclient::Scale(kScaleA).Status(&s));
    // The simulator records the open with its process, so the client can see who holds a handle.
    ASSERT_EQ(s.opens.size(), 1u);
    EXPECT_EQ(s.opens[0].handle, d.handle);
    EXPECT_EQ(s.opens[0].pid, ::GetCurrentProcessId());

    EXPECT_EQ(d.control.Close(d.handle), 0);
    // Status fills the same struct again; the entry seen above must now be gone.
    ASSERT_TRUE(simclient::Scale(kScaleA).Status(&s));
    EXPECT_TRUE(s.opens.empty());
    EXPECT_EQ(d.control.Close(d.handle), -1) << "a closed handle is gone";
    EXPECT_EQ(d.control.Errno(), DEVCTL_ERR_BAD_HANDLE);
}

TEST_F(Open, ChangedInitializeListShowsInTheLog) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    ScaleData rec;
    // The read before the change gives the entry with initList 1 to compare the second one with.
    d.control.Read(d.handle, &rec);
    d.init.Set("queueHandle", 0xDEAD);  // as if the list had been freed and reused
    d.control.Read(d.handle, &rec);
    auto reads = Log("PosRead");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].initList, 1);
    EXPECT_EQ(reads[1].initList, 0);
}

TEST_F(Open, EachOpenGetsItsOwnHandle) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    // The last argument picks the kind of list: true for open, false for initialize. This one
    // names scale B although the control was initialized for A, so one control can hold handles of
    // both scales.
    AttributeList other(kScaleB, 0x1000, 0x2000, true);
    const long second = d.control.Open(other);
    const long third = d.control.Open(d.open);
    EXPECT_GT(second, 0);
    EXPECT_GT(third, 0);
    EXPECT_NE(second, d.handle);
    // Opening the same scale twice with the same list still gives a new handle.
    EXPECT_NE(third, d.handle);
    EXPECT_NE(second, third);
    EXPECT_LE(third, 255) << "handles fit the released notice's byte";
}

TEST_F(Open, WrongSequencesAndListsFailWithTheirErrorNumbers) {
    struct Case {
        const char* name;
        std::function<long(Control&)> call;
        long error;
    };
    const Case cases[] = {
        {"open before initialize",
         [](Control& c) { AttributeList l(kScaleA, 1, 2, true); return c.Open(l); }, DEVCTL_ERR_NOT_INITIALIZED},
        {"initialize without the device number",
         [](Control& c) { AttributeList l(kScaleA, 1, 2, false); l.Remove("deviceNumber"); return c.Initialize(l); },
         DEVCTL_ERR_BAD_ATTRIBUTES},
        {"initialize with an address byte out of range",
         [](Control& c) { AttributeList l(kScaleA, 1, 2, false); l.Set("portNumber", 0x100); return c.Initialize(l); },
         DEVCTL_ERR_BAD_ATTRIBUTES},
        {"initialize with a count of zero",
         [](Control& c) {
             // Calls Invoke by hand to pass a count of 0 along with a list that is otherwise
             // complete.
             AttributeList l(kScaleA, 1, 2, false);
             VARIANT address, empty;
             PosSetAddressVariant(&address, l.data());
             VariantInit(&empty);
             // Invoke takes arguments in reverse order: the count of 0 is the method's last
             // parameter, and the list's address is its first.
             std::vector<VARIANT> args = {plat::vLong(0), plat::vVarRef(&empty), plat::vVarRef(&address)};
             DISPID id = 0;
             c.Lookup("PosInitialize", &id);
             DISPPARAMS dp = {args.data(), nullptr, 3, 0};
             VARIANT r;
             VariantInit(&r);
             c.get()->Invoke(id, IID_NULL, kServiceObjectLocale, DISPATCH_METHOD, &dp, &r, nullptr, nullptr);
             return static_cast<long>(V_I4(&r));
         },
         DEVCTL_ERR_BAD_ATTRIBUTES},
        {"open of an offline scale",
         [](Control& c) {
             // Initialize is expected to succeed on an offline scale; it is Open that reports the
             // state.
             simclient::Scale(kScaleA).SetOnline(false, false);
             AttributeList i(kScaleA, 1, 2, false), o(kScaleA, 1, 2, true);
             // A positive number marks a failed setup step. The check for a negative result then
             // fails, so the case can't pass on the wrong error.
             if (c.Initialize(i) < 0) return 12345L;
             return c.Open(o);
         },
         POS_ERR_OFFLINE},
        {"term before initialize", [](Control& c) { return c.Term(nullptr); }, DEVCTL_ERR_NOT_INITIALIZED},
        {"term with another object",
         [](Control& c) {
             // The queue object q is real, but the initialize list names 0x1000, so Term finds no
             // match for it.
             FakeQueue q;
             AttributeList i(kScaleA, 0x1000, 2, false);
             if (c.Initialize(i) < 0) return 12345L;
             return c.Term(q.disp());
         },
         DEVCTL_ERR_UNKNOWN_QUEUE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Undoes what an earlier case did to the scale, such as taking it offline.
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        // A new control per case starts uninitialized and without an old error number, which could
        // otherwise pass for the expected one.
        Control c;
        EXPECT_LT(k.call(c), 0);
        EXPECT_EQ(c.Errno(), k.error);
    }
}

TEST_F(Open, ErrnoIsTheLastFailureOfItsOwnInstanceOnly) {
    OpenDevice a(kScaleA);
    OpenDevice b(kScaleA);
    ASSERT_GT(a.handle, 0);
    ASSERT_GT(b.handle, 0);
    // b's handle is open, yet a refuses it, and the failure is recorded in a alone.
    EXPECT_EQ(a.control.Close(b.handle), -1);  // b's handle is not a's
    EXPECT_EQ(a.control.Errno(), DEVCTL_ERR_BAD_HANDLE);
    EXPECT_EQ(b.control.Errno(), 0);
    EXPECT_EQ(a.control.IOCtl(a.handle, 301), 0);
    EXPECT_EQ(a.control.Errno(), DEVCTL_ERR_BAD_HANDLE) << "a success leaves the last failure's number";
    // a claimed the scale just above, so b's claim runs into POS_ERR_TIMEOUT.
    EXPECT_EQ(b.control.IOCtl(b.handle, 301), -1);
    EXPECT_EQ(b.control.Errno(), POS_ERR_TIMEOUT);
    // b's failure must not replace the number kept in a.
    EXPECT_EQ(a.control.Errno(), DEVCTL_ERR_BAD_HANDLE);
}
}  // namespace
