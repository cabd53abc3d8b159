"""Talks to the real engine for the document's tests: the process over its
pipes, or the in-process engine through the C interface of its library."""
import ctypes
import json
import os
import queue
import select
import subprocess
import threading

# A request that needs speech models starts installing them: the tests never
# download, so the models' address is one that refuses at once.
NO_MODELS = {"KORVEL_MODELS_URL": "http://127.0.0.1:9/v1/models", "http_proxy": "", "https_proxy": "",
             "HTTP_PROXY": "", "HTTPS_PROXY": ""}


class ProcessEngine:
    """korvel-engine as a child process; requests may be sent ahead of
    their answers, which are collected by id."""

    def __init__(self, binary, cache, models):
        env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", GGML_NO_BACKTRACE="1", **NO_MODELS)
        self.process = subprocess.Popen([binary, "--cache-dir", cache, "--models-dir", models],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 0
        self.answers = {}
        self.buffer = b""

    def send(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        return self.next_id

    def answer(self, ident, timeout=120):
        while ident not in self.answers:
            ready, _, _ = select.select([self.process.stdout], [], [], timeout)
            if not ready:
                raise TimeoutError("no answer to request %d" % ident)
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise EOFError("the engine ended before answering request %d" % ident)
            self.buffer += chunk
            *lines, self.buffer = self.buffer.split(b"\n")
            for line in lines:
                message = json.loads(line)
                if "id" in message and "method" not in message:
                    self.answers[message["id"]] = message
        return self.answers.pop(ident)

    def call(self, method, params):
        return self.answer(self.send(method, params))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


LINE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)


class InProcessEngine:
    """libkorvel-engine.so through its C interface (serves render.live)."""

    def __init__(self, library, cache, models):
        os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
        os.environ.update(NO_MODELS)
        self.lib = ctypes.CDLL(library)
        self.lib.korvel_engine_open.restype = ctypes.c_void_p
        self.lib.korvel_engine_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.korvel_engine_on_line.argtypes = [ctypes.c_void_p, LINE, ctypes.c_void_p]
        self.lib.korvel_engine_send.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        self.lib.korvel_engine_close.argtypes = [ctypes.c_void_p]
        self.handle = self.lib.korvel_engine_open(cache.encode(), models.encode())
        self.lock = threading.Lock()
        self.waiting = {}
        self.next_id = 0
        self.listener = LINE(self._heard)  # kept alive while the engine may call it
        self.lib.korvel_engine_on_line(self.handle, self.listener, None)

    def _heard(self, _context, line, length):
        message = json.loads(ctypes.string_at(line, length))
        if "id" in message and "method" not in message:
            with self.lock:
                answers = self.waiting.pop(message["id"], None)
            if answers:
                answers.put(message)

    def call(self, method, params, timeout=120):
        answers = queue.Queue()
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            self.waiting[ident] = answers
        line = json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}).encode()
        if self.lib.korvel_engine_send(self.handle, line, len(line)) != 0:
            raise RuntimeError("the engine could not take " + method)
        return answers.get(timeout=timeout)

    def close(self):
        self.lib.korvel_engine_close(self.handle)
