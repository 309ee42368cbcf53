/*
 * One shared controller passes Load and Save to its parser and hands the outcome to the listener
 * set at that moment. During a Load the parser calls back for an object per element, then once
 * with the finished tree or with an error message.
 */
#include "panel/markup/profile_control.h"

#include <new>

namespace {
CProfileControl* g_profileControl = nullptr;
}

IXmlObject* CreateProfileObject(const std::u16string& elementName) {
    return new (std::nothrow) CProfileObject();
}

CProfileControl* GetProfileControl() {
    if (g_profileControl == nullptr)
        g_profileControl = new (std::nothrow) CProfileControl();
    return g_profileControl;
}

// A parser that could not be allocated stays null, and Load and Save then return false.
CProfileControl::CProfileControl() : parser(new (std::nothrow) CProfileParser(this)) {}

CProfileControl::~CProfileControl() = default;

void CProfileControl::SetListener(IProfileControllerListener* newListener) {
    listener = newListener;
}

bool CProfileControl::Load(const std::u16string& path) {
    return parser != nullptr && parser->Load(path);
}

bool CProfileControl::Save(const std::u16string& path, IXmlObject* root) {
    return parser != nullptr && parser->Save(path, root);
}

IXmlObject* CProfileControl::CreateProfileObject(const std::u16string& elementName) {
    // The leading :: picks the free function; without it this method would call itself endlessly.
    return ::CreateProfileObject(elementName);
}

void CProfileControl::Release() {
    if (parser != nullptr)
        parser->Release();
    parser = nullptr;
    if (g_profileControl == this)
        g_profileControl = nullptr;
    delete this;
}

IXmlObject* CProfileControl::CreateObject(const std::u16string& elementName) {
    return ::CreateProfileObject(elementName);
}

void CProfileControl::OnParsed(IXmlObject* root) {
    if (listener != nullptr)
        listener->OnProfileLoaded(root);
    else
        root->Release();
}

int CProfileControl::OnParseError(std::u16string message) {
    if (listener != nullptr)
        listener->OnProfileError(message);
    return 0;
}
