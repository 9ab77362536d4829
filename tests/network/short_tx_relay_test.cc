// Transactions by short id against scripted peers over 127.0.0.1: a peer that never offers the
// mode sees inv and getdata only; one that offers is announced to and asked by short id, and
// fetches by short id; input no honest peer sends costs its sender while honest peers are served.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "network/relay/short_tx.h"
#include "network/transport/payloads.h"
#include "test_client.h"
#include "test_node.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using dvnt::testing::Eventually;
using dvnt::testing::LogCapture;
using primitives::TxRef;
using testing::CommandsUntil;
using testing::Funded;
using testing::Message;
using testing::Node;
using testing::Served;
using testing::TestClient;

void Offer(TestClient& client) {
  client.Send(kCmdSendInvShort, SendInvShortMsg{}.Encode());
  ASSERT_TRUE(client.ReceiveCommand(kCmdSendInvShort));
}

TEST(ShortTxRelayTest, OldPeersGetInvAndThoseThatOfferGetShortIds) {
  Funded f(2);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient old(f.node.server.ListenAddr(), f.node.tc.params());
  TestClient fresh(f.node.server.ListenAddr(), f.node.tc.params());
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 2; }));
  Offer(fresh);

  const TxRef& tx = f.payments[0];
  ASSERT_TRUE(f.node.pool.Add(tx, 1000));
  f.node.server.BroadcastTx(*tx);
  // The old peer: an inv of 36-byte items and nothing new, as ever.
  EXPECT_EQ(CommandsUntil(old, kCmdInv), std::vector<std::string>{"inv"});
  // The peer that offered: the first eight bytes of the txid, and the transaction for them.
  auto announced = fresh.ReceiveCommand(kCmdInvShort);
  ASSERT_TRUE(announced);
  EXPECT_EQ(DecodeShortTxIdsMsg(announced->Payload).value().Ids,
            std::vector<uint64_t>{ShortTxId(tx->TxID())});
  fresh.Send(kCmdGetDataShort, ShortTxIdsMsg{{ShortTxId(tx->TxID())}}.Encode());
  auto sent = fresh.ReceiveCommand(kCmdTx);
  ASSERT_TRUE(sent);
  EXPECT_EQ(DecodeTxMsg(sent->Payload).value().Tx.TxID(), tx->TxID());

  // Short ids from the old peer (which was never offered them) are not read: nothing is asked.
  old.Send(kCmdInvShort, ShortTxIdsMsg{{ShortTxId(f.payments[1]->TxID())}}.Encode());
  old.Send(kCmdGetDataShort, ShortTxIdsMsg{{ShortTxId(tx->TxID())}}.Encode());
  old.Send(kCmdPing, Bytes(8, 5));
  EXPECT_EQ(CommandsUntil(old, kCmdPong), std::vector<std::string>{"pong"});
}

TEST(ShortTxRelayTest, AnnouncedIdsAreFetchedOnceByShortIdAndPooled) {
  Funded f(2);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient first(f.node.server.ListenAddr(), f.node.tc.params());
  TestClient second(f.node.server.ListenAddr(), f.node.tc.params(), true, "127.0.0.2");
  TestClient third(f.node.server.ListenAddr(), f.node.tc.params(), true, "127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 3; }));
  for (TestClient* c : {&first, &second, &third}) Offer(*c);

  const TxRef& tx = f.payments[0];
  const uint64_t id = ShortTxId(tx->TxID());
  first.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  auto ask = first.ReceiveCommand(kCmdGetDataShort);
  ASSERT_TRUE(ask);
  EXPECT_EQ(DecodeShortTxIdsMsg(ask->Payload).value().Ids, std::vector<uint64_t>{id});
  // A second announcer while the first is asked: remembered, not asked.
  second.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  second.Send(kCmdPing, Bytes(8, 6));
  EXPECT_EQ(CommandsUntil(second, kCmdPong), std::vector<std::string>{"pong"});

  first.Send(kCmdTx, TxMsg{*tx}.Encode());
  ASSERT_TRUE(Eventually([&] { return f.node.pool.Has(tx->TxID()); }));
  // Pooled now: announced by short id to the peer that did not know it, and neither back to the
  // one that sent it nor to the one that announced it; announced again, it is asked of nobody.
  auto told = third.ReceiveCommand(kCmdInvShort);
  ASSERT_TRUE(told);
  EXPECT_EQ(DecodeShortTxIdsMsg(told->Payload).value().Ids, std::vector<uint64_t>{id});
  second.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  for (TestClient* c : {&first, &second}) {
    c->Send(kCmdPing, Bytes(8, 8));
    EXPECT_EQ(CommandsUntil(*c, kCmdPong), std::vector<std::string>{"pong"});
  }
}

TEST(ShortTxRelayTest, AnAnnouncerThatNeverDeliversGivesWayToTheNext) {
  PeerServerOptions options = testing::Fast();
  options.txRetry = 200ms;
  Funded f(1, options);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient silent(f.node.server.ListenAddr(), f.node.tc.params());
  TestClient honest(f.node.server.ListenAddr(), f.node.tc.params(), true, "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 2; }));
  Offer(silent);
  Offer(honest);
  const TxRef& tx = f.payments[0];
  const uint64_t id = ShortTxId(tx->TxID());
  silent.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  ASSERT_TRUE(silent.ReceiveCommand(kCmdGetDataShort));
  honest.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  // The silent peer lets its time pass: the honest one is asked, by short id, and delivers.
  auto ask = honest.ReceiveCommand(kCmdGetDataShort, 10s);
  ASSERT_TRUE(ask);
  EXPECT_EQ(DecodeShortTxIdsMsg(ask->Payload).value().Ids, std::vector<uint64_t>{id});
  honest.Send(kCmdTx, TxMsg{*tx}.Encode());
  EXPECT_TRUE(Eventually([&] { return f.node.pool.Has(tx->TxID()); }));
}

// Another peer, old or new, cannot take the place of a short id's request with an inv item of the
// request's own key: the honest announcer is asked at once.
TEST(ShortTxRelayTest, AForgedInvItemCannotHoldAShortIdBack) {
  Funded f(1);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient forger(f.node.server.ListenAddr(), f.node.tc.params());
  TestClient honest(f.node.server.ListenAddr(), f.node.tc.params(), true, "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 2; }));
  Offer(honest);
  const TxRef& tx = f.payments[0];
  const uint64_t id = ShortTxId(tx->TxID());
  forger.Send(kCmdInv, InvMsg{{{kInvTypeTx, ShortTxKey(id)}}}.Encode());
  forger.Send(kCmdPing, Bytes(8, 2));
  EXPECT_EQ(CommandsUntil(forger, kCmdPong), std::vector<std::string>{"pong"});
  honest.Send(kCmdInvShort, ShortTxIdsMsg{{id}}.Encode());
  auto ask = honest.ReceiveCommand(kCmdGetDataShort, 1s);
  ASSERT_TRUE(ask);
  honest.Send(kCmdTx, TxMsg{*tx}.Encode());
  EXPECT_TRUE(Eventually([&] { return f.node.pool.Has(tx->TxID()); }));
}

TEST(ShortTxRelayTest, MalformedShortIdMessagesBanAndUnplaceableIdsOnlyCostBudget) {
  LogCapture log;
  Funded f(1);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient honest(f.node.server.ListenAddr(), f.node.tc.params());
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; }));
  Offer(honest);
  struct Case {
    std::string name;
    std::string command;
    Bytes payload;
    bool banned;
  };
  const std::vector<Case> cases = {
      {"offer of another length", std::string(kCmdSendInvShort), Bytes(3, 1), true},
      {"announcement cut short", std::string(kCmdInvShort), Bytes{3, 1, 2, 3}, true},
      {"request cut short", std::string(kCmdGetDataShort), Bytes{0xFD, 0xFF}, true},
      {"ids of nothing we hold", std::string(kCmdGetDataShort), ShortTxIdsMsg{{1, 2, 3}}.Encode(),
       false},
      {"offer of a later version", std::string(kCmdSendInvShort), SendInvShortMsg{2}.Encode(),
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TestClient hostile(f.node.server.ListenAddr(), f.node.tc.params(), true,
                       "127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 2; })) << c.name;
    if (c.command != kCmdSendInvShort) Offer(hostile);
    hostile.Send(c.command, c.payload);
    if (c.banned) {
      EXPECT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; })) << c.name;
      EXPECT_EQ(log.CountContaining("[p2p] banning " + hostile.Addr()), 1u) << c.name;
    } else {
      // Nothing sent back for it, and still served.
      hostile.Send(kCmdPing, Bytes(8, 9));
      EXPECT_EQ(CommandsUntil(hostile, kCmdPong), std::vector<std::string>{"pong"}) << c.name;
      hostile.Socket().close();
      EXPECT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; })) << c.name;
    }
    EXPECT_TRUE(Served(honest)) << c.name;
  }
  EXPECT_EQ(log.CountContaining("[p2p] banning"), 3u);
}

}  // namespace
}  // namespace dvnt::network
