// Critical sections: a recursive lock that serves its waiters in arrival order (a ticket lock on
// a condition variable), so a thread that leaves and enters again at once cannot keep another
// out for as long as it goes on.
#include <windows.h>

namespace {

bool OwnedByCaller(const CRITICAL_SECTION& section) {
    return section.RecursionCount != 0 && pthread_equal(section.OwningThread, pthread_self());
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_init(&section->Guard, nullptr);
    pthread_cond_init(&section->TicketCalled, nullptr);
    section->NextTicket = 0;
    section->NowServing = 0;
    section->RecursionCount = 0;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->Guard);
    if (OwnedByCaller(*section)) {
        // The owner enters again at once, however many threads wait.
        ++section->RecursionCount;
    } else {
        // Tickets wrap around; only equality is asked of them.
        const unsigned long ticket = section->NextTicket++;
        while (section->NowServing != ticket) {
            pthread_cond_wait(&section->TicketCalled, &section->Guard);
        }
        section->OwningThread = pthread_self();
        section->RecursionCount = 1;
    }
    pthread_mutex_unlock(&section->Guard);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->Guard);
    // A thread that does not own the section leaves nothing, as unlocking a mutex it does not
    // hold would.
    if (OwnedByCaller(*section) && --section->RecursionCount == 0) {
        ++section->NowServing;
        // Every waiter wakes and the one whose ticket is called enters; the others wait on.
        pthread_cond_broadcast(&section->TicketCalled);
    }
    pthread_mutex_unlock(&section->Guard);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_cond_destroy(&section->TicketCalled);
    pthread_mutex_destroy(&section->Guard);
}
