// Reading the printers out of a CUPS-Get-Printers reply, built here attribute by attribute.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "printout/detail/cups_posix.h"

namespace qvx::printout {
namespace {

void addText(ipp_t* reply, const char* name, const char* value) {
    ippAddString(reply, IPP_TAG_PRINTER, IPP_TAG_NAME, name, nullptr, value);
}

// An attribute without a name inside the printers' group (the library gives only separators
// no name, and puts them in no group).
ipp_attribute_t* nameless(ipp_t* reply) {
    ipp_attribute_t* attr = ippAddSeparator(reply);
    if (attr == nullptr || !ippSetGroupTag(reply, &attr, IPP_TAG_PRINTER)) return nullptr;
    return attr;
}

// An attribute without a name, in a printer's group or between groups, ends that printer
// and the reading goes on past it; one at the very end finishes the reading.
TEST(PrintersFromReply, NamelessAttributesAreSteppedOver) {
    auto api = detail::LoadCups();
    ASSERT_TRUE(api) << api.error().message();
    // Shared with the reading thread, which may outlive a failed test.
    std::shared_ptr<ipp_t> reply(ippNew(), ippDelete);
    ippAddString(reply.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    addText(reply.get(), "printer-name", "Caja");
    addText(reply.get(), "printer-make-and-model", "Generic");
    ipp_attribute_t* stray = nameless(reply.get());
    ASSERT_NE(stray, nullptr);
    ASSERT_EQ(ippGetName(stray), nullptr);
    ASSERT_EQ(ippGetGroupTag(stray), IPP_TAG_PRINTER);
    addText(reply.get(), "device-uri", "socket://10.0.0.5:9100");  // a group of its own, unnamed
    ippAddSeparator(reply.get());
    addText(reply.get(), "printer-name", "Barra");
    addText(reply.get(), "device-uri", "usb://x");
    ASSERT_NE(nameless(reply.get()), nullptr);

    // Read on a thread of its own, so that a reading that never ends fails the test.
    auto read = std::make_shared<std::promise<std::vector<Printer>>>();
    auto got = read->get_future();
    std::thread([read, cups = *api, reply] {
        read->set_value(detail::PrintersFromReply(*cups, reply.get()));
    }).detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reading does not end";
    EXPECT_EQ(got.get(), (std::vector<Printer>{{"Caja", "Generic", ""}, {"Barra", "", "usb://x"}}));
}

}  // namespace
}  // namespace qvx::printout
