"""A client that breaks the pipe protocol, through the real Brenmoor and Corvane (Road of the data
road checks): an answer larger than Corvane takes, and content pushed without a request. Corvane
logs why it ended the pipe and says so to Brenmoor, which tells the client that reason rather than
a lost link to Corvane."""

from __future__ import annotations

import time

import pytest

from conftest import wait_for
from data_road_checks import Road, feed_client


def open_session(road: Road, login: str) -> feed_client.Link:
    service, _, password = road.services[login]
    link = feed_client.Link("127.0.0.1", road.bn_port, 10.0)
    feed_client.login(link, login, password, "service")
    link.send(feed_client.ENVELOPE.format(
        f'<OpenSession serviceID="{service}"><Source protocol="Default"/></OpenSession>'))
    answer = link.receive()
    assert answer is not None and answer.get("result") == "ok", answer
    return link


def next_request(link: feed_client.Link):
    while True:
        message = link.receive()
        assert message is not None, "Brenmoor closed the session"
        if message.tag == "{urn:content}Command" and message.find("GetData") is not None:
            return message
        assert message.tag != "CloseSession", feed_client.fault_text(message)


def closing_fault(link: feed_client.Link) -> str:
    """The faultstring of the CloseSession that ends the session (requests before it passed over)."""
    while True:
        message = link.receive()
        assert message is not None, "closed without a CloseSession"
        if message.tag == "CloseSession":
            return message.findtext("Fault/faultstring")


@pytest.fixture
def road(folder, db):
    r = Road(folder, db, ca=False)
    yield r
    codes = r.close()
    assert codes == {"corvane": 0, "brenmoor": 0}, codes


def test_the_client_is_told_what_it_did_wrong(road):
    # An answer over Corvane's 18432-byte receive buffer.
    link = open_session(road, "traffic1")
    next_request(link)
    payload = b"x" * 20000
    link.sock.sendall(feed_client.data_answer(0, payload).encode() + b"\0" + payload)
    fault = closing_fault(link)
    link.sock.close()
    assert fault.startswith("Session ended by CV: answer of "), fault
    assert fault.endswith(" bytes, larger than 18432 bytes"), fault
    assert wait_for(lambda: road.cv.log.has("port:101 bw:120] pipe ended: answer of "), 10, "Corvane's reason")

    # Content pushed with no request: the first answer fills the pipe past its low-water mark,
    # so that Corvane asks for nothing while the second arrives.
    link = open_session(road, "weather1")
    next_request(link)
    payload = bytes(4000)
    link.sock.sendall(feed_client.data_answer(0, payload).encode() + b"\0" + payload)
    time.sleep(0.3)
    link.sock.sendall(feed_client.data_answer(1, payload[:100]).encode() + b"\0" + payload[:100])
    fault = closing_fault(link)
    link.sock.close()
    assert fault == "Session ended by CV: answer sent without a GetData request", fault
    assert wait_for(lambda: road.cv.log.has("port:103 bw:120] pipe ended: answer sent without a GetData request"),
                    10, "Corvane's reason")
    # Brenmoor logged it too, with the session it ended.
    assert wait_for(lambda: b"Corvane ended the pipe of Weather(127.0.0.1): answer sent without a GetData request"
                    in bytes(road.bn.log.records), 10, "Brenmoor's line")
