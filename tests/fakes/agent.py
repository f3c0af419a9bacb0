"""A recording stand-in for the machine agent, as a session sees it: the
twelve constructor arguments.

Every callback the session awaits is written, in order, to `timeline`
(which a test may share with other recorders, such as the fake platform):

    ("started", subfield, namespace, channel_name)
    ("stopped", subfield, namespace, channel_name)
    ("status", content, channel_name)           and the same for
    ("progress", ...) and ("metrics", ...)
    ("response", response_type, content, channel_name)
    ("error", message, channel_name)

`calls` keeps each sender's exact arguments, ("status", args, kwargs).
Like the agent, the response sender encodes its content as JSON first, so
a value JSON can't write fails the awaiting call. `on_status[content]` is
a coroutine function awaited inside that status's send, as if another frame
(a STOP, say) were handled while the session waits for it.
"""
import json


class RecordingAgent:
    def __init__(self, timeline=None):
        self.timeline = timeline if timeline is not None else []
        self.calls = []
        self.on_status = {}

    def arguments(self, loop, session_args, project_id="p-1", key="k-1"):
        return (project_id, key, loop.run_until_complete, loop.create_task, self.started,
                self.stopped, self.send_status, self.send_download_progress,
                self.send_metrics_update, self.send_response, self.send_error, session_args)

    async def started(self, subfield, namespace, channel_name=""):
        self.timeline.append(("started", subfield, namespace, channel_name))

    async def stopped(self, subfield, namespace, channel_name=""):
        self.timeline.append(("stopped", subfield, namespace, channel_name))

    async def _event(self, kind, args, kwargs):
        self.calls.append((kind, args, kwargs))
        self.timeline.append((kind, args[2], kwargs.get("channel_name", "")))
        hook = self.on_status.get(args[2]) if kind == "status" else None
        if hook is not None:
            await hook()

    async def send_status(self, *args, **kwargs):
        await self._event("status", args, kwargs)

    async def send_download_progress(self, *args, **kwargs):
        await self._event("progress", args, kwargs)

    async def send_metrics_update(self, *args, **kwargs):
        await self._event("metrics", args, kwargs)

    async def send_response(self, *args, **kwargs):
        json.dumps(args[3])
        self.calls.append(("response", args, kwargs))
        self.timeline.append(("response", args[2], args[3], args[4]))

    async def send_error(self, message, channel_name=""):
        self.timeline.append(("error", message, channel_name))

    def statuses(self):
        return [entry[1] for entry in self.timeline if entry[0] == "status"]
