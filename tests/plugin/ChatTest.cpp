// Room chat: history cap, generations, unread count, closing and the one-hour expiry.
#include "tests/support/ProcessorAccess.h"

#include <gtest/gtest.h>

namespace
{
// Builds one chat message whose name and text carry the number i, so a test can tell from "m51"
// which messages were kept. Nothing is escaped, which is fine for the digits used here.
std::string chatJson(int i, bool staff = false)
{
    return "{\"type\":\"chat\",\"name\":\"n" + std::to_string(i) + "\",\"text\":\"m" + std::to_string(i) +
           "\",\"staff\":" + (staff ? "true" : "false") + ",\"slot\":3}";
}

// A processor with an open room, an idle link and a clock the test moves by hand. The clock lambda
// captures this, so a Room must stay where it was built. Members are initialised in declared
// order: now before the clock can be read, and processor before the access object that is built
// from it.
struct Room
{
    Room()
    {
        processor.setClock([this] { return now; });
        access.openRoom("room-1");
        access.installIdleLink();
    }
    // Pushing only hands the message over; the pump that follows makes its effect visible, so
    // tests can check the processor right after this returns.
    void receive(const std::string& text)
    {
        access.pushRoomMessage(text);
        access.pump();
    }
    long long now = 1000;
    BreloProcessor processor;
    BreloProcessorTestAccess access{processor};
};
} // namespace

TEST(Chat, KeepsTheNewest200AndCountsEveryMessageOfTheGeneration)
{
    Room room;
    for (int i = 1; i <= 201; ++i)
        room.access.pushRoomMessage(chatJson(i));
    room.access.pump();
    EXPECT_EQ(room.access.chatTotal(), 201);
    // The inner call passes generation -1 just to learn the current one. The outer call then asks
    // as a reader of that generation that has seen nothing, and gets what the cap left: m1 is
    // gone, m2 to m201 remain.
    const auto all = room.processor.chatSince(room.processor.chatSince(-1, 0).gen, 0);
    ASSERT_EQ(all.items.size(), 200);
    EXPECT_EQ(all.items.getFirst()["text"].toString(), "m2");
    EXPECT_EQ(all.items.getLast()["text"].toString(), "m201");

    // A reader that has seen 199 gets the two newest; one that has seen all gets nothing.
    const auto some = room.processor.chatSince(all.gen, 199);
    // The second argument counts messages seen in the whole generation, not positions in the kept
    // list: 201 in total minus 199 seen leaves 2.
    ASSERT_EQ(some.items.size(), 2);
    EXPECT_EQ(some.items.getFirst()["text"].toString(), "m200");
    EXPECT_TRUE(room.processor.chatSince(all.gen, 201).items.isEmpty());
    // A reader of another generation gets everything.
    EXPECT_EQ(room.processor.chatSince(all.gen - 1, 201).items.size(), 200);
}

TEST(Chat, HistoryReplacesTheListAsANewGeneration)
{
    Room room;
    room.receive(chatJson(0));
    const int genBefore = room.processor.chatSince(-1, 0).gen;

    std::string items;
    for (int i = 1; i <= 250; ++i)
    {
        if (i > 1)
            items += ',';
        items += chatJson(i);
    }
    room.receive("{\"type\":\"history\",\"open\":true,\"items\":[" + items + "]}");

    // The reader has seen one message of the old generation. That count means nothing in the new
    // one, so all 200 items come back instead of 199.
    const auto read = room.processor.chatSince(genBefore, 1);
    EXPECT_NE(read.gen, genBefore);
    // History beyond the cap is not counted: 250 items arrive, the first 50 are dropped and the
    // total starts at 200. Live messages differ, since there the total goes on past the cap.
    EXPECT_EQ(read.total, 200);
    ASSERT_EQ(read.items.size(), 200);
    EXPECT_EQ(read.items.getFirst()["text"].toString(), "m51");
    EXPECT_TRUE(read.open);
    EXPECT_EQ(room.access.roomEnds(), 0);
}

TEST(Chat, RoomEndsCloseTheChatOnce)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool closes;
    };
    const Case cases[] = {
        {"history without open", "{\"type\":\"history\",\"items\":[]}", true},
        {"history with open false", "{\"type\":\"history\",\"items\":[],\"open\":false}", true},
        {"ended", "{\"type\":\"ended\"}", true},
        {"status ended", "{\"type\":\"status\",\"state\":\"ended\"}", true},
        {"status live", "{\"type\":\"status\",\"state\":\"live\"}", false},
        {"unknown type", "{\"type\":\"weather\"}", false},
        {"not JSON", "ended", false},
        {"listener count that slipped through", "{\"type\": \"listeners\", \"n\": 3}", false},
    };
    // A fresh room for each case, because closing is lasting and would hide what the next message
    // does.
    for (const auto& c : cases)
    {
        Room room;
        room.receive(c.text);
        room.receive(c.text); // a second close changes nothing
        EXPECT_EQ(room.access.roomEnds(), c.closes ? 1 : 0) << c.what;
        EXPECT_EQ(room.processor.view().chatOpen, !c.closes) << c.what;
        EXPECT_TRUE(room.processor.view().room) << c.what << ": a closed chat stays readable";
    }
}

TEST(Chat, UnreadCountsOnlyListenerMessagesOutsideTheChatView)
{
    Room room;
    room.receive(chatJson(1));
    room.receive(chatJson(2, true)); // the studio's own line
    EXPECT_EQ(room.processor.view().unread, 1);

    room.processor.setChatView(true);
    EXPECT_EQ(room.processor.view().unread, 0);
    EXPECT_TRUE(room.processor.view().chatView);
    room.receive(chatJson(3));
    EXPECT_EQ(room.processor.view().unread, 0);

    room.processor.setChatView(false);
    room.receive(chatJson(4));
    room.receive(chatJson(5));
    // Only m4 and m5 count. The message that arrived while the view was open stays read after the
    // view is left.
    EXPECT_EQ(room.processor.view().unread, 2);
}

TEST(Chat, TheChatViewNeedsARoom)
{
    BreloProcessor p;
    p.setChatView(true);
    EXPECT_FALSE(p.view().chatView);
    EXPECT_FALSE(p.view().room);
}

TEST(Chat, AClosedRoomIsForgottenAnHourLater)
{
    Room room;
    room.receive(chatJson(1));
    room.processor.setChatView(true);
    room.access.closeChat(false);
    const auto closedGen = room.processor.chatSince(-1, 0).gen;

    // The room closed at now = 1000 and an hour is 3600000 ms. This stops one millisecond short,
    // at 3600999, where the room must still be readable; the next step reaches 3601000 and must
    // clear it.
    room.now += 3599999;
    room.access.tick();
    EXPECT_TRUE(room.processor.view().room);
    EXPECT_EQ(room.processor.chatSince(-1, 0).items.size(), 1);

    room.now += 1;
    room.access.tick();
    const auto v = room.processor.view();
    EXPECT_FALSE(v.room);
    EXPECT_FALSE(v.chatView);
    EXPECT_EQ(v.unread, 0);
    const auto read = room.processor.chatSince(-1, 0);
    EXPECT_TRUE(read.items.isEmpty());
    // Forgetting the room starts a new generation, so a reader holding the old number notices that
    // its messages are gone.
    EXPECT_NE(read.gen, closedGen);
}

TEST(Chat, SendingNeedsALineAnOpenChatAndAConnectedLink)
{
    Room room;
    // Not on air, then on air with a link that is not connected: nothing is sent.
    EXPECT_FALSE(room.processor.sendChat("hello"));
    room.access.setOnAir(true);
    EXPECT_FALSE(room.processor.sendChat("   "));
    EXPECT_FALSE(room.processor.sendChat("hello"));
    room.access.setOnAir(false);
}
