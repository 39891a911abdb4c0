// Step 2 of a signed-in account whose bucket has no secret yet: the preset that matches no saved
// endpoint, keys the bucket refuses and the right ones; the folder typed by hand and chosen through the
// folder chooser; the space box with a volume larger than the disk and with the folder
// unplugged. Then a new account: the first preset filled in, another preset chosen, and its
// only destination tile that cannot be ticked off.
import { apiCalls, ask, card, check, env, openDetails, same, scenario, text, until } from './lib.mjs';

const address = env('STASHWELL_PAGE');
const endpoint = env('ENDPOINT');

const hasClass = async (locator, name) => ((await locator.getAttribute('class')) || '').split(/\s+/).includes(name);
const selectedText = (select) => select.evaluate((s) => s.options[s.selectedIndex].text);

await scenario(async (open) => {
  const page = await open();
  await page.goto(address);
  const a = card(page, 'stashwell');
  await text(a.heading, env('LOGIN'), 'signed in');

  // The saved endpoint matches no preset.
  const preset = a.field('Где лежит бакет');
  await until(async () => (await selectedText(preset)) === 'Другое S3-хранилище', 'the preset of an unknown endpoint');
  await text(a.step(2), 'Нужны: адрес S3, регион, имя бакета и пара ключей с правом записи в бакет.', 'its help', {
    contains: true,
  });
  same(await a.field('Адрес S3').inputValue(), endpoint, 'the saved endpoint');
  same(await a.field('Регион').inputValue(), 'us-east-1', 'the saved region');
  same(await a.field('Имя бакета').inputValue(), 'dest', 'the saved name');
  same(await a.field('Идентификатор ключа (access key)').inputValue(), 'S3RVER', 'the saved access key');
  await text(a.stepNum(2), '2', 'no usable destination yet');

  // Keys the bucket refuses, then the right ones. (s3rver checks the access key but not
  // version 4 signatures, so the refused key is a wrong access key.)
  const save = () => a.step(2).getByRole('button', { name: 'Проверить и сохранить', exact: true }).first().click();
  await a.field('Идентификатор ключа (access key)').fill('NOT-A-KEY');
  await a.field('Секретный ключ (secret key)').fill(env('SECRET'));
  page.expectStatus('/api/bucket');
  await save();
  await until(() => hasClass(a.msg('bucket'), 'error'), 'refused keys are an error');
  check((await a.msg('bucket').innerText()).trim() !== '', 'the error has a text');
  await text(a.stepNum(2), '2', 'still no usable destination');
  await a.field('Идентификатор ключа (access key)').fill('S3RVER');
  await a.field('Секретный ключ (secret key)').fill(env('SECRET'));
  await save();
  await text(a.msg('bucket'), 'Бакет подключён.', 'the bucket is connected');
  check(await hasClass(a.msg('bucket'), 'ok'), 'as a success');
  await text(a.stepNum(2), '✓', 'a usable destination');
  same(await a.field('Секретный ключ (secret key)', false).inputValue(), '', 'the secret field stays empty');
  await a.root.getByLabel('Секретный ключ (secret key) — сохранён; оставьте пустым, чтобы не менять').waitFor();

  // The folder, typed by hand.
  await a.field('В папку или на внешний диск').check();
  const byHand = a.details('Вписать путь вручную');
  await byHand.waitFor();
  await openDetails(byHand);
  await byHand.getByLabel('Полный путь, например /Volumes/Диск/Яндекс или D:\\Яндекс').fill(env('FOLDER_TYPED'));
  await byHand.getByRole('button', { name: 'Проверить и сохранить', exact: true }).click();
  await text(a.step(2), env('FOLDER_TYPED'), 'the typed folder', { contains: true });
  await a.button('Выбрать другую').waitFor();

  // Chosen through the folder chooser.
  await a.button('Выбрать другую').click();
  await text(a.step(2), env('FOLDER_CHOSEN'), 'the chosen folder', { contains: true });
  check(!(await a.step(2).innerText()).includes(env('FOLDER_TYPED')), 'the typed folder is replaced');

  // Free space, and a volume that does not fit.
  await text(a.box('space'), 'Свободно на диске: ', 'free space', { contains: true });
  await ask('disk-used', env('HUGE'));
  await a.button('Посчитать объём').click();
  await text(a.box('volume'), 'Всего', 'the count', { contains: true });
  await text(a.box('space'), ' · в Яндексе: ', 'the volume beside the free space', { contains: true });
  await text(a.box('space'), 'Целиком не поместится: не хватает примерно ', 'does not fit', { contains: true });
  await ask('disk-used', env('NORMAL'));

  // The folder unplugged.
  await ask('unplug', env('FOLDER_CHOSEN'));
  await text(
    a.box('space'),
    'Папка недоступна — диск отключён или папку переместили. Подключите диск и откройте окно заново.',
    'an unplugged folder',
  );
  check((await a.box('space').locator('.error').count()) + ((await hasClass(a.box('space'), 'error')) ? 1 : 0) > 0, 'as an error');

  // A new account: the first preset, with its endpoint and region.
  await page.getByRole('button', { name: 'Добавить ещё один аккаунт Яндекса', exact: true }).click();
  const b = card(page, 'stashwell-2');
  await text(b.heading, 'Новый аккаунт', 'second account');
  const p2 = b.field('Где лежит бакет');
  await until(async () => (await selectedText(p2)).startsWith('VK Cloud'), 'the first preset');
  same(await selectedText(p2), 'VK Cloud — рекомендуем', 'the recommended entry');
  same(await b.field('Адрес S3').inputValue(), 'hb.ru-msk.vkcs.cloud', 'its endpoint');
  same(await b.field('Регион').inputValue(), 'ru-msk', 'its region');
  await text(b.step(2), 'Рекомендуем: регистрация проще и быстрее', 'the recommendation', { contains: true });
  const console = b.root.getByRole('link', { name: 'Открыть кабинет VK Cloud', exact: true });
  same(await console.getAttribute('target'), '_blank', 'the console opens in a new tab');
  await p2.selectOption({ label: 'Yandex Cloud' });
  same(await b.field('Адрес S3').inputValue(), 'storage.yandexcloud.net', 'another preset fills its endpoint');
  same(await b.field('Регион').inputValue(), 'ru-central1', 'and its region');
  await b.root.getByRole('link', { name: 'Открыть кабинет Yandex Cloud', exact: true }).waitFor();

  // Its only destination tile cannot be ticked off, and nothing is sent.
  const posts = apiCalls(page);
  const tile = b.field('В облачный бакет');
  check(await tile.isChecked(), 'the bucket tile starts on');
  check(!(await b.field('В папку или на внешний диск').isChecked()), 'the folder tile starts off');
  await tile.click();
  await text(b.msg('copy'), 'Нужно хотя бы одно место для копии.', 'the warning');
  check(await tile.isChecked(), 'the tile is on again');
  same(posts, [], 'nothing sent');
});
