#pragma once

#include "portal/TokenStore.h"

#include <juce_core/juce_core.h>

// Made on a pool job around its secure-store calls: they end as soon as the job is told to exit,
// so the pool's bounded wait at unload holds even while the store waits on an unlock prompt.
class CancelStoreWhenJobExits : private juce::Thread::Listener
{
public:
    CancelStoreWhenJobExits() : job(juce::ThreadPoolJob::getCurrentThreadPoolJob())
    {
        if (job == nullptr)
            return;
        job->addListener(this);
        if (job->shouldExit())
            cancel.cancel();
    }
    ~CancelStoreWhenJobExits() override
    {
        if (job != nullptr)
            job->removeListener(this);
    }
    CancelStoreWhenJobExits(const CancelStoreWhenJobExits&) = delete;
    CancelStoreWhenJobExits& operator=(const CancelStoreWhenJobExits&) = delete;

    const TokenStoreCancel* get() const { return &cancel; }

private:
    void exitSignalSent() override { cancel.cancel(); }

    TokenStoreCancel cancel;
    juce::ThreadPoolJob* const job;
};
