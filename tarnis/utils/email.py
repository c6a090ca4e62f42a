"""Notification mail.

    EmailMsg(sender, recipients, subject, body).send()

The message goes through SMTP to the configuration's `email.smtp.host` and
`email.smtp.port` (default localhost and 25), with a timeout of
`email.smtp.timeout` seconds (default 30); the greeting names this host as
`email.smtp.local_hostname` says (default its host name).
"""

import email.message
import email.utils
import smtplib
import socket

from tarnis.configuration import configuration

__all__ = ['EmailMsg']

CFG_SMTP_HOST = 'email.smtp.host'
CFG_SMTP_PORT = 'email.smtp.port'
CFG_SMTP_TIMEOUT = 'email.smtp.timeout'
CFG_SMTP_LOCAL_HOSTNAME = 'email.smtp.local_hostname'


def _addresses(value):
    """A recipient list from a text (comma or white space separated) or a
    sequence of texts."""
    if value is None:
        return []
    if isinstance(value, str):
        value = value.replace(',', ' ').split()
    return [str(v) for v in value if str(v).strip()]


class EmailMsg(object):
    """One plain-text mail.  `mailbody` may be assigned between sends."""

    def __init__(self, from_email_addrs, to_email_addrs, subject='', body='',
                 smtp_host=None, smtp_port=None):
        self.from_email_addrs = from_email_addrs
        self.to_email_addrs = to_email_addrs
        self.subject = subject
        self.mailbody = body
        self.smtp_host = smtp_host
        self.smtp_port = smtp_port

    def message(self):
        msg = email.message.EmailMessage()
        msg['From'] = str(self.from_email_addrs)
        msg['To'] = ', '.join(_addresses(self.to_email_addrs))
        # a subject is one header line
        msg['Subject'] = ' '.join(str(self.subject).split())
        msg['Date'] = email.utils.formatdate(localtime=True)
        msg.set_content(str(self.mailbody))
        return msg

    def send(self):
        """Send the message; an error of the mail server passes through."""
        host = self.smtp_host or configuration.get(CFG_SMTP_HOST, 'localhost')
        port = int(self.smtp_port or configuration.get(CFG_SMTP_PORT, 25))
        timeout = float(configuration.get(CFG_SMTP_TIMEOUT, 30))
        recipients = _addresses(self.to_email_addrs)
        if not recipients:
            raise ValueError('a mail needs at least one recipient')
        # the name this host gives in its greeting: its own, without the
        # name-service lookup that can outlast the timeout
        local = configuration.get(CFG_SMTP_LOCAL_HOSTNAME) or socket.gethostname() or 'localhost'
        with smtplib.SMTP(host, port, timeout=timeout, local_hostname=local) as smtp:
            smtp.send_message(self.message(), from_addr=str(self.from_email_addrs),
                              to_addrs=recipients)
