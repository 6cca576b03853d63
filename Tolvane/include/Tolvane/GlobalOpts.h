#pragma once
// TolvaneLib::GlobalOpts: the settings the whole library shares, one per
// process through Singleton<GlobalOpts>::GetInstance(). The exported setters
// and the JSON properties write the fields directly; nothing is locked (the
// host serialises its calls).
#include <string>

#include "Tolvane/Singleton.h"
#include "Tolvane/TolvaneExport.h"
#include "Tolvane/TranslationsGUI.h"

namespace TolvaneLib {

class TOLVANE_EXPORT GlobalOpts {
public:
    // Dialog flag bits of m_guiOpts; other bits are ignored.
    enum GuiOptsFlag {
        SignDlg = 0x01,                // set: the sign confirmation box may be shown
        NoDelContMsgBox = 0x02,        // set: no delete-container confirmation
        NoExportPrivKeyMsgBox = 0x04,  // set: no private-key export confirmation
        NoCardSelectDlg = 0x08,        // set: no card choice (the first card is taken)
        NoDeleteKeyMsgBox = 0x10,      // set: no delete-key confirmation
    };

    GlobalOpts();
    virtual ~GlobalOpts();

    bool isSignDlgAllowed() const;
    bool isDelContMsgBoxAllowed() const;
    bool isExportPrivKeyMsgBoxAllowed() const;
    bool isCardSelectDlgAllowed() const;
    bool isDeleteKeyMsgBoxAllowed() const;

    // Profiles: 0 default (no old-certificate deletion), 1 and 2 the bank
    // customer's deletion rules, 3 the default deletion rules.
    static bool isValidProfile(unsigned int p);           // p < 4
    static bool isBRIX_Profile(unsigned int p);           // 1 or 2
    static bool isDeleteOldCertsProfile(unsigned int p);  // 3

    int m_guiOpts;  // dialog flag bits, the first argument of Tolvane_Initialize
    bool m_silent;  // stored for the host; nothing reads it
    int m_profile;  // user profile, stored unchecked
    // iconv name of the code page of texts handed to the host.
    std::string m_codePage;
    // Texts of the main dialogs ("GUI_texts.json").
    TranslationsGUI m_translations;
};

extern template class TOLVANE_EXPORT Singleton<GlobalOpts>;

}  // namespace TolvaneLib
