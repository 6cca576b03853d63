/*
 * Holds the GUI options and the profile in one shared instance and reads permissions from the bits
 * of m_guiOpts, where SignDlg grants its dialog and the No... bits take theirs away, so a mask of
 * 0 forbids the signing dialog and allows the rest.
 */
#include "Tolvane/GlobalOpts.h"

namespace TolvaneLib {

template <class T>
T& Singleton<T>::GetInstance() {
    static T instance;
    return instance;
}

// GetInstance is defined in this file, so other files link against this instantiation.
template class Singleton<GlobalOpts>;

GlobalOpts::GlobalOpts() : m_guiOpts(0), m_silent(false), m_profile(0), m_codePage("CP1250") {}

GlobalOpts::~GlobalOpts() = default;

bool GlobalOpts::isSignDlgAllowed() const {
    return (m_guiOpts & SignDlg) != 0;
}

bool GlobalOpts::isDelContMsgBoxAllowed() const {
    return (m_guiOpts & NoDelContMsgBox) == 0;
}

bool GlobalOpts::isExportPrivKeyMsgBoxAllowed() const {
    return (m_guiOpts & NoExportPrivKeyMsgBox) == 0;
}

bool GlobalOpts::isCardSelectDlgAllowed() const {
    return (m_guiOpts & NoCardSelectDlg) == 0;
}

bool GlobalOpts::isDeleteKeyMsgBoxAllowed() const {
    return (m_guiOpts & NoDeleteKeyMsgBox) == 0;
}

bool GlobalOpts::isValidProfile(unsigned int p) {
    return p < 4;
}

bool GlobalOpts::isBRIX_Profile(unsigned int p) {
    return p - 1 < 2;  // unsigned: 0 wraps past 2
}

bool GlobalOpts::isDeleteOldCertsProfile(unsigned int p) {
    return p == 3;
}

}  // namespace TolvaneLib
