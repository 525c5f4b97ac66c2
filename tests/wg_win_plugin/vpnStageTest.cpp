/*
 * Checks how VpnStage values map to and from what the channel carries. The first test holds one
 * row per stage and checks every conversion in both directions against it. The other two feed raw
 * QVariants through the two readers. The stream reader turns "denied" into disconnected and
 * anything else unknown into noConnection. The query reader keeps denied and reads anything
 * unknown as disconnected.
 */
#include "wg_win_plugin_method_channel.h"

#include <gtest/gtest.h>

using mirel::VpnStage;

namespace {

// Each row ties a stage to its position in kVpnStages, its name and its code. The size check below
// makes a stage in kVpnStages that has no row fail the test.
TEST(VpnStage, EveryStageHasItsIndexNameCodeAndText)
{
    struct Row {
        VpnStage stage;
        int index;
        const char *name;
        // For four stages the code differs from the name. For example, waitingConnection's code is
        // "wait_connection", so a lookup that used the name where the code is meant fails here.
        const char *code;
    };
    const Row rows[] = {
        {VpnStage::connected, 0, "connected", "connected"},
        {VpnStage::connecting, 1, "connecting", "connecting"},
        {VpnStage::disconnecting, 2, "disconnecting", "disconnecting"},
        {VpnStage::disconnected, 3, "disconnected", "disconnected"},
        {VpnStage::waitingConnection, 4, "waitingConnection", "wait_connection"},
        {VpnStage::authenticating, 5, "authenticating", "authenticating"},
        {VpnStage::reconnect, 6, "reconnect", "reconnect"},
        {VpnStage::noConnection, 7, "noConnection", "no_connection"},
        {VpnStage::preparing, 8, "preparing", "prepare"},
        {VpnStage::denied, 9, "denied", "denied"},
        {VpnStage::exiting, 10, "exiting", "exiting"},
    };
    // The loop walks the rows only, so without this check a stage added to kVpnStages but missing
    // from rows would go untested.
    ASSERT_EQ(std::size(rows), mirel::kVpnStages.size());
    for (const Row &row : rows) {
        // Both directions are checked: index to stage here, and stage to index on the next line.
        EXPECT_EQ(mirel::kVpnStages.at(row.index), row.stage) << row.name;
        EXPECT_EQ(mirel::vpnStageIndex(row.stage), row.index);
        EXPECT_EQ(mirel::vpnStageName(row.stage), row.name);
        EXPECT_EQ(mirel::stageCode(row.stage), row.code);
        // The text is built from the name, not the code: preparing gives "VpnStage.preparing", not
        // "VpnStage.prepare".
        EXPECT_EQ(mirel::vpnStageText(row.stage), QStringLiteral("VpnStage.") + row.name);
        // vpnStageForCode must invert stageCode for every stage, denied included, even though the
        // stream reader treats "denied" on its own.
        EXPECT_EQ(mirel::vpnStageForCode(row.code), row.stage);
    }
}

// Only an exact string code matches a stage here. Anything else, including a stage's name, a byte
// array or a number, reads as noConnection.
TEST(VpnStage, StreamMapping)
{
    struct Row {
        QVariant event;
        VpnStage expected;
    };
    const Row rows[] = {
        {QVariant("connected"), VpnStage::connected},
        {QVariant("connecting"), VpnStage::connecting},
        {QVariant("disconnecting"), VpnStage::disconnecting},
        {QVariant("disconnected"), VpnStage::disconnected},
        {QVariant("wait_connection"), VpnStage::waitingConnection},
        {QVariant("authenticating"), VpnStage::authenticating},
        {QVariant("reconnect"), VpnStage::reconnect},
        {QVariant("no_connection"), VpnStage::noConnection},
        {QVariant("prepare"), VpnStage::preparing},
        {QVariant("exiting"), VpnStage::exiting},
        // "denied" is caught before the lookup: the stream never yields denied.
        {QVariant("denied"), VpnStage::disconnected},
        // A name is no code; case and blanks count.
        {QVariant("waitingConnection"), VpnStage::noConnection},
        {QVariant("preparing"), VpnStage::noConnection},
        {QVariant("Connected"), VpnStage::noConnection},
        {QVariant(" connected"), VpnStage::noConnection},
        {QVariant(""), VpnStage::noConnection},
        // Not a text: equals no code, whatever its text form.
        {QVariant(3), VpnStage::noConnection},
        {QVariant(0), VpnStage::noConnection},
        {QVariant(QByteArray("connected")), VpnStage::noConnection},
        {QVariant(), VpnStage::noConnection},
        {QVariant::fromValue(nullptr), VpnStage::noConnection},
    };
    // The event's toString() labels a failing row; an invalid QVariant prints as empty.
    for (const Row &row : rows)
        EXPECT_EQ(mirel::vpnStageFromEvent(row.event), row.expected) << row.event.toString().toStdString();
}

// The answer to a stage query is read differently from a stream event. A missing answer means
// disconnected.
TEST(VpnStage, QueryMapping)
{
    struct Row {
        QVariant answer;
        VpnStage expected;
    };
    const Row rows[] = {
        {QVariant(), VpnStage::disconnected},
        {QVariant::fromValue(nullptr), VpnStage::disconnected},
        {QVariant("connected"), VpnStage::connected},
        {QVariant("connecting"), VpnStage::connecting},
        {QVariant("prepare"), VpnStage::preparing},
        {QVariant("wait_connection"), VpnStage::waitingConnection},
        {QVariant("no_connection"), VpnStage::noConnection},
        // No special case here: "denied" stays denied.
        {QVariant("denied"), VpnStage::denied},
        // Unknown reads disconnected, unlike the stream.
        {QVariant("Connected"), VpnStage::disconnected},
        {QVariant("preparing"), VpnStage::disconnected},
        {QVariant(""), VpnStage::disconnected},
        {QVariant(0), VpnStage::disconnected},
        {QVariant(3), VpnStage::disconnected},
    };
    // The same kinds of odd input as in the stream test land on disconnected here, not
    // noConnection.
    for (const Row &row : rows)
        EXPECT_EQ(mirel::vpnStageFromAnswer(row.answer), row.expected) << row.answer.toString().toStdString();
}

} // namespace
