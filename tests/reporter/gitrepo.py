"""A git repository made for a test."""
import subprocess

IDENTITY = ['-c', 'user.name=Tester', '-c', 'user.email=tester@example.invalid',
            '-c', 'init.defaultBranch=main', '-c', 'commit.gpgsign=false']


def git(folder, *args):
    done = subprocess.run(['git', '-C', str(folder)] + IDENTITY + list(args), check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return done.stdout.decode().strip()


def make_repo(folder, files, remote='https://example.invalid/scripts.git'):
    """A repository in `folder` holding `files` (name -> text), committed;
    returns the commit."""
    folder.mkdir(parents=True, exist_ok=True)
    git(folder, 'init', '-q')
    if remote:
        git(folder, 'remote', 'add', 'origin', remote)
    for name, text in files.items():
        (folder / name).write_text(text)
    git(folder, 'add', '.')
    git(folder, 'commit', '-q', '-m', 'scripts')
    return git(folder, 'rev-parse', 'HEAD')
