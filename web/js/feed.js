// Polls the status document while the page is visible and hands every new document to the
// views. A failed poll keeps the last document and marks it stale.

export class StatusFeed {
  constructor(fetchStatus, { intervalMs = 2000, now = () => Date.now() } = {}) {
    this.fetchStatus = fetchStatus;
    this.intervalMs = intervalMs;
    this.now = now;
    this.listeners = [];
    this.status = null;
    this.error = null;
    this.timer = null;
    this.inFlight = null;
  }

  subscribe(listener) {
    this.listeners.push(listener);
  }

  get stale() {
    return this.error !== null;
  }

  // A document that arrived some other way (the answer to a save) counts as a poll.
  publish(status) {
    this.status = status;
    this.error = null;
    this.notify();
  }

  fail(error) {
    this.error = error;
    this.notify();
  }

  notify() {
    const state = { status: this.status, error: this.error, stale: this.stale, time: this.now() };
    for (const listener of this.listeners) {
      listener(state);
    }
  }

  // One poll; polls already under way are shared rather than stacked.
  refresh() {
    if (!this.inFlight) {
      this.inFlight = this.fetchStatus()
        .then(
          (status) => this.publish(status),
          (error) => this.fail(error),
        )
        .finally(() => {
          this.inFlight = null;
        });
    }
    return this.inFlight;
  }

  start() {
    if (this.timer !== null) {
      return;
    }
    const tick = async () => {
      await this.refresh();
      if (this.timer !== null) {
        this.timer = setTimeout(tick, this.intervalMs);
      }
    };
    this.timer = setTimeout(tick, 0);
  }

  stop() {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  // Polling runs only while somebody can see the page.
  followVisibility(document) {
    const follow = () => (document.visibilityState === "hidden" ? this.stop() : this.start());
    document.addEventListener("visibilitychange", follow);
    follow();
  }
}
