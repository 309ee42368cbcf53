// The panel-wide front of the profile parser: one instance, created on first use, with one
// listener slot that each user sets immediately before its Load (user-interface thread only).
#pragma once

#include <string>

#include "panel/markup/profile_parser.h"

// What a user of the profile controller implements.
struct IProfileControllerListener {
    // Receives the tree and owns it; it must release the root when done.
    virtual void OnProfileLoaded(IXmlObject* root) = 0;
    virtual int OnProfileError(std::u16string message) {
        return DiscardProfileMessage(std::move(message));
    }
    // Two operations that the controller never calls.
    virtual void OnProfileIdle() {}
    virtual int OnProfileNotice(std::u16string message) {
        return DiscardProfileMessage(std::move(message));
    }
    virtual ~IProfileControllerListener() = default;

    static int DiscardProfileMessage(std::u16string message) { return 0; }
};

struct IProfileController {
    virtual void SetListener(IProfileControllerListener* listener) = 0;
    virtual bool Load(const std::u16string& path) = 0;
    virtual bool Save(const std::u16string& path, IXmlObject* root) = 0;
    virtual IXmlObject* CreateProfileObject(const std::u16string& elementName) = 0;
    virtual void Release() = 0;

protected:
    ~IProfileController() = default;
};

class CProfileControl final : public IProfileController, public IProfileParserListener {
public:
    CProfileControl();

    void SetListener(IProfileControllerListener* newListener) override;
    bool Load(const std::u16string& path) override;
    bool Save(const std::u16string& path, IXmlObject* root) override;
    IXmlObject* CreateProfileObject(const std::u16string& elementName) override;
    // Releases the parser, deletes the controller and forgets the process-wide instance.
    void Release() override;

    IXmlObject* CreateObject(const std::u16string& elementName) override;
    void OnParsed(IXmlObject* root) override;
    int OnParseError(std::u16string message) override;

private:
    ~CProfileControl();

    IProfileParser* parser = nullptr;
    IProfileControllerListener* listener = nullptr;
};

// The process-wide controller, created on the first call; null only when memory is exhausted.
CProfileControl* GetProfileControl();

// A new, empty profile element (named by the caller through Init); null when memory is exhausted.
IXmlObject* CreateProfileObject(const std::u16string& elementName);
