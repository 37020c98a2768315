"""What the black-box tests stand on, one concern a module:

- waiting: wait_for, the one way a test waits for an event
- builds: where the built programs are, and how each build (Linux, Windows under wine)
  runs them and names paths
- wine: wine prefixes and the private wine server of each
- sandbox: the folder a test runs the programs in, with its data folder tree
- s3: the S3 server of the run and the tests' own client of it
- standin_s3: a stand-in S3 service of a test's own, for answers the real server cannot give

tests/blackbox/conftest.py turns them into pytest fixtures.
"""
