// Card outputs of one engine across a restart of the audio devices: every stream closed first.
#include <utility>

#include "base/unlock.h"
#include "core/output.h"
#include "devices/card_outputs.h"
#include "devices/card_stream.h"
#include "devices/engine_devices.h"
#include "pahost/pahost.h"

namespace cv {

bool CardOutputs::restart_portaudio_async(Unlock* unlock) {
    // Held here, so the records outlive a close on another thread while the lock is let go.
    std::vector<std::shared_ptr<CardOutput>> cards;
    {
        MutexLock lock(m_);
        for (const auto& card : cards_)
            if (card)
                cards.push_back(card);
        cards.insert(cards.end(), given_up_.begin(), given_up_.end());
    }
    return devices_.restart_portaudio_async(rounds_stuck(), unlock, [&](double limit) {
        for (const auto& card : cards) {
            {
                MutexLock lock(card->m);
                if (!card->stream || card->claims != 0)
                    continue;
                if (card->state() == CardState::Ready)
                    card->move_to(CardState::StreamClosing);
                else if (CardOutput::plays(card->state()))
                    continue; // an opening is under way: the restart refuses it
            }
            std::shared_ptr<DriverThread> thread;
            CardClaim claim;
            try {
                thread = devices_.main_thread_for_teardown();
            } catch (...) {
                card->back_to_ready(CardState::StreamClosing);
                throw;
            }
            {
                MutexLock lock(card->m);
                claim = CardClaim::take(card);
            }
            bool finished;
            try {
                finished = thread->call(
                    [card] {
                        close_stream(*card);
                        card->back_to_ready(CardState::StreamClosing);
                    },
                    nullptr, limit, std::move(claim).into_completion());
            } catch (...) {
                // Refused without being queued (the thread became stuck or was stopped
                // meanwhile): the stream plays on, and the card must take calls again.
                card->back_to_ready(CardState::StreamClosing);
                throw;
            }
            if (!finished)
                throw std::runtime_error(stuck_text(limit) + ": PortAudio not restarted");
        }
    });
}

bool CardOutputs::asio_output_open() const {
    MutexLock lock(m_);
    for (const auto& card : cards_)
        if (card && card->is_asio)
            return true;
    return false;
}

} // namespace cv
