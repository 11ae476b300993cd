// The yardstick for start-up: a process that does nothing, linked the way
// lumacut is. What a small cut costs beyond this is the tool's own.
int main()
{
	return 0;
}
