"""Each tick of the live view is true of one moment: while the queue is cleared and
refilled under it, behind a proxy that splits and delays the server's bytes, no tick
shows "playing" or "paused" without a song, or "stopped" with a song's rates or elapsed
time. Each handler polls the server anew, so a tick that put the state of one poll
beside the song of another would show exactly that."""

import json
import os
import random
import threading
import time

import harness
from fault_proxy import FaultProxy
from test_restart import LiveView

# LIRVO_CHURN_SECONDS=60 gives the minute measured by hand.
CHURN_SECONDS = float(os.environ.get("LIRVO_CHURN_SECONDS", "15"))


def two_moments(tick):
    """Why a JSON tick cannot be true of one moment, or None."""
    if not tick.get("connected") or "error" in tick:
        return None
    if tick["state"] in ("playing", "paused") and tick["fileName"] == "":
        return f"{tick['state']} with no song"
    if tick["state"] == "stopped" and (tick["bitrate"] or tick["sampleRate"] or tick["position"]):
        return "stopped with a song's rates or elapsed time"
    return None


class OneMomentTest(harness.IntegrationCase):
    def test_ticks_under_queue_churn_are_each_one_moment(self):
        mpd = self.server(play=True)
        proxy = FaultProxy(mpd.port, seed=20, min_piece=1, max_piece=48, delay_chance=0.05,
                           max_delay=0.01, trickle_chance=0.05)
        proxy.start()
        self.addCleanup(proxy.stop)
        program = self.talvane()
        program.options(port=proxy.port)

        stop = threading.Event()
        changes = [0]

        def churn():
            chooser = random.Random(20)
            with mpd.client() as client:
                while not stop.is_set():
                    client.command("clear")
                    time.sleep(chooser.uniform(0.0, 0.05))
                    client.command("add /")
                    client.command(f"play {chooser.randrange(3)}")
                    changes[0] += 1
                    stop.wait(chooser.uniform(0.08, 0.5))

        view = LiveView(program, "--json", interval=0.05)
        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        try:
            time.sleep(CHURN_SECONDS)
        finally:
            stop.set()
            churner.join()
            self.assertEqual(view.quit(), 0, view.process.stderr.read())
        view.drain()

        ticks = [json.loads(line) for line in view.seen]
        wrong = [(tick, why) for tick in ticks if (why := two_moments(tick))]
        states = {tick["state"] for tick in ticks if tick.get("connected") and "error" not in tick}
        failures = [tick["error"] for tick in ticks if "error" in tick]
        print(f"{len(ticks)} ticks, {changes[0]} queue changes, {len(wrong)} of two moments, "
              f"{len(failures)} failed ({sorted(set(failures))[:3]}), states seen {sorted(states)}")
        self.assertEqual(wrong, [])
        # The test saw what it was meant to: ticks on both sides of the churn.
        self.assertIn("playing", states)
        self.assertGreater(len(ticks), CHURN_SECONDS * 2)


if __name__ == "__main__":
    harness.main()
