#pragma once
// How the reader and card extensions reach their reader/card pair: the
// reader's CardloftBase, cached or constructed.
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/Substitution.h"

namespace QELCertMgrc::Extensions::Starcos::Privat {

// Null for a reader of another module.
inline CardloftBase* BaseOf(Reader* reader) {
    return reader ? CachedOrConstructed<CardloftBase>(reader) : nullptr;
}

// The card's reader is the one of its session; null without one.
inline CardloftBase* BaseOf(const Card& card) {
    return BaseOf(card.m_session.GetReader());
}

}  // namespace QELCertMgrc::Extensions::Starcos::Privat

namespace QELCertMgrc::Extensions::Starcos::Privat {

// The pair of the card, locked for the caller; InvalidArgument "card" for a
// card whose reader has no CardloftBase.
LockedReaderCardPair PairOf(const Card& card);

// The pair logged in with the user PIN through the card's PIN dialog.
LoggedInReaderCardPair LoggedIn(Card& card, LockedReaderCardPair&& pair);

}  // namespace QELCertMgrc::Extensions::Starcos::Privat
